#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mounts.h"

// What the end-to-end tests need around the real installer: child processes, the local servers,
// releases made with the publishing tools, and views of what a user would find on disk.
namespace e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The e2e build of the installer and the folders and port its build settings name.
fs::path installerProgram();
fs::path toolFolder();
fs::path systemApplications();
int serverPort();
std::string teamID();

// Changes to the inherited environment: a value sets the variable, nothing removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

// A child process with standard input on /dev/null and its output appended to a log file. When
// destroyed while it still runs, it is killed (SIGKILL) and reaped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const Environment& changes, const fs::path& output);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The wait status once the process has ended, waiting at most timeout; nothing while it runs.
    std::optional<int> waitFor(milliseconds timeout);
    bool running() { return !waitFor(milliseconds(0)); }
    void signal(int number) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// "exit status N" or "killed by signal N", for assertions.
std::string describeWaitStatus(int status);

// Runs a program to its end; throws std::runtime_error with its output unless it exits with 0.
void run(const std::vector<std::string>& argv, const fs::path& output);

// Polls condition every 50 ms until it holds or timeout has passed; its last answer.
bool eventually(const std::function<bool()>& condition, milliseconds timeout);

// Polls fingerprint until it has returned the same text for quiet on end, at most timeout. True when
// it settled.
bool settles(const std::function<std::string()>& fingerprint, milliseconds quiet, milliseconds timeout);

// A request as a server saw it.
struct Request {
    std::string path;
    std::optional<std::string> range;
    bool operator==(const Request&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Request& request);

// A local server whose log says which requests it saw.
class Server {
public:
    virtual ~Server() = default;
    virtual std::vector<Request> requests() const = 0;
};

// The scripted fault-injecting server of tests/support on the e2e port. Its script maps request
// paths to lists of replies (see tests/support/https_fixture_server.py).
class FixtureServer final : public Server {
public:
    FixtureServer(const fs::path& folder, const nlohmann::json& script);
    std::vector<Request> requests() const override;
    // When each request of requests() arrived, in seconds on the wall clock.
    std::vector<double> arrivals() const;

private:
    fs::path log_;
    std::optional<Child> process_;
};

// A real web server on the e2e port, serving root over TLS with the test certificate, each
// connection limited to bytesPerSecond (0: no limit). It runs in the foreground as one process, as
// the user running the tests, from a configuration of its own in folder, where its logs go too.
// Apache refuses to serve as root: under root its process serves as nobody, so everything it
// serves must be readable by others.
class WebServer final : public Server {
public:
    enum class Kind { nginx, apache2, lighttpd };

    // Starts the server and waits until its port takes connections.
    WebServer(Kind kind, const fs::path& folder, const fs::path& root, std::int64_t bytesPerSecond = 0);
    // Kills the server: SIGKILL, so every connection ends at once, mid-reply.
    void kill();
    // Starts it again after a kill, with the same configuration and logs.
    void start();
    // The GET requests, in the order they ended: each server logs a request when it is over, and
    // one cut by a kill is never logged. lighttpd writes its log a few seconds late.
    std::vector<Request> requests() const override;

private:
    const Kind kind_;
    const fs::path folder_;
    const fs::path log_;
    std::vector<std::string> command_;
    std::optional<Child> process_;
};

// The server's program name, also for test names and messages.
std::string nameOf(WebServer::Kind kind);
void PrintTo(WebServer::Kind kind, std::ostream* out);

// Every item below root, keyed by relative path: kind, permission bits, and content digest or link
// target. Two bundles with equal trees are the same bundle.
using Tree = std::map<std::string, std::string>;
Tree treeOf(const fs::path& root);

// Names of the entries of folder, sorted; empty when it does not exist.
std::vector<std::string> namesIn(const fs::path& folder);

std::int64_t sizeOf(const fs::path& file);
std::string sha256Of(const fs::path& file);

// Processes whose program file lies below folder.
std::vector<pid_t> processesRunningFrom(const fs::path& folder);
// Processes with a word of their command line below folder (a script's path too).
std::vector<pid_t> processesNaming(const fs::path& folder);

// The stand-in tools as the installer finds them in toolFolder: each is a probe that records its run
// in log, then runs the built tool of that name from toolFolder/real (or fails, with status 1, while
// faults holds a file of its name). While faults holds a file "NAME.hold", a run of that tool, once
// the real one has returned, puts a file "NAME.holding" there and waits until "NAME.hold" is gone
// before it ends. While faults holds a file "NAME.kill", a run of that tool that succeeded kills
// its caller (SIGKILL) before it returns: every run when the file is empty, else the runs whose
// first argument is the file's content ("attach").
void layOutProbedTools(const fs::path& toolFolder, const fs::path& codesignRoot, const fs::path& log,
                       const fs::path& faults);

// One run of a probed tool, as its log tells it.
struct ToolRun {
    std::string tool;                           // "hdiutil", "codesign" or "ditto"
    std::string firstArgument;                  // hdiutil's verb
    pid_t caller = -1;                          // the process that ran it
    std::vector<platform::mounts::Mount> mounted;  // the mount table as it saw it when it started
    std::optional<int> status;                  // its exit status; nothing when it did not end
};
std::vector<ToolRun> toolRuns(const fs::path& log);

}  // namespace e2e
