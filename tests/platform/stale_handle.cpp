// What the handle of a running copy reaches once that copy has ended and its process identifier has
// gone to another process. Run as the first process of a PID namespace of its own, where nothing
// else takes identifiers (as root: unshare --pid --fork --mount-proc stale_handle ...):
//
//     stale_handle PROGRAM BUNDLE_IDENTIFIER
//
// PROGRAM lies in a bundle with that identifier and is ignore_sigterm: with --block it keeps a
// quit request pending. This starts a copy, finds it, kills and reaps it, starts a second copy under
// the same identifier, then asks the first copy's handle to quit. It prints one line each:
//
//     reused 0|1   whether the second copy got the first one's identifier
//     stale 0|1    whether a quit request reached the second copy through the first one's handle
//     fresh 0|1    the same through a handle of the second copy, to show the request can be seen
//
// Exit status 0 when every step ran, 1 with a message otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "platform/descriptor_posix.h"
#include "platform/spawn_posix.h"
#include "platform/workspace_linux.h"

extern char** environ;

namespace {

using platform::posix::Descriptor;

// A copy of PROGRAM --block, SIGKILLed and reaped when destroyed.
class Copy {
public:
    explicit Copy(const std::string& program) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        Descriptor readEnd(ends[0]);
        Descriptor writeEnd(ends[1]);
        platform::posix::SpawnFileActions actions;
        ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
        std::string path = program;
        std::string block = "--block";
        char* argv[] = {path.data(), block.data(), nullptr};
        if (::posix_spawn(&pid_, path.c_str(), actions.get(), nullptr, argv, environ) != 0) pid_ = 0;
        writeEnd.reset();
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(readEnd.get(), &c, 1) == 1 && c != '\n') line += c;
        ready_ = line == "ready";
    }
    ~Copy() { kill(); }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    // Whether a SIGTERM waits for it: blocked, so it stays pending once sent.
    bool quitRequestPending() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("ShdPnd:") && (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1)
                return true;
        }
        return false;
    }

private:
    pid_t pid_ = 0;
    bool ready_ = false;
};

int failure(const std::string& message) {
    std::cerr << "stale_handle: " << message << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return failure("usage: stale_handle PROGRAM BUNDLE_IDENTIFIER");
    const std::string program = argv[1];
    const std::string identifier = argv[2];
    const auto workspace = platform::makeLinuxWorkspace();

    Copy first(program);
    if (!first.ready()) return failure("the first copy did not start");
    const pid_t firstPid = first.pid();
    auto found = workspace->runningApplications(identifier);
    if (found.size() != 1 || found.front()->processIdentifier() != firstPid)
        return failure("the first copy was not found");
    first.kill();

    // The next process started here takes the identifier after the one written.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << firstPid - 1;
    Copy second(program);
    if (!second.ready()) return failure("the second copy did not start");

    found.front()->terminate();
    std::cout << "reused " << (second.pid() == firstPid) << '\n';
    std::cout << "stale " << second.quitRequestPending() << '\n';

    auto fresh = workspace->runningApplications(identifier);
    if (fresh.size() != 1) return failure("the second copy was not found");
    fresh.front()->terminate();
    std::cout << "fresh " << second.quitRequestPending() << '\n';
    return 0;
}
