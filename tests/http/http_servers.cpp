/*
 * Runs the servers that the HTTP tests talk to as child processes: a Python server that answers
 * from a JSON script, and nginx serving a folder. Child starts a program with its standard output
 * on a pipe, and the first line read from it is the port that the URLs are built from. Both
 * servers write a request log into a temporary folder of their own, which the tests read back to
 * see what was really asked. The certificates are made once, on first use, and shared by the
 * servers that need them.
 */
#include "tests/http/http_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace http_test {
namespace {

// The build has to define the macro as a string literal with the folder that holds the server
// scripts.
const std::string supportDir = INSTALLER_TEST_SUPPORT_DIR;

// The servers are on this machine: no proxy named in the environment may stand in between. Set
// before main, while no thread can read the environment.
[[maybe_unused]] const int direct = setenv("no_proxy", "127.0.0.1,localhost", 1);

// An open descriptor, closed on destruction.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after its number had gone to
    // another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes the port in host byte order and converts it; port 0 leaves the choice to the kernel when
// the address is bound.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// True once a TCP connection to the port succeeds; the connection is closed again on return. The
// port must be a decimal number, as std::stoi throws on other text.
bool accepts(const std::string& port) {
    const Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(static_cast<std::uint16_t>(std::stoi(port)));
    return connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
    int pipeFds[2];
    // Close-on-exec keeps both ends out of other children. One that inherited the write end would
    // hold the pipe open, and readLine would not see the end of output when this child exits.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output does not inherit close-on-exec, so it alone survives into
    // the started program.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program, such as
    // /bin/sh.
    const int result = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, or a read would never report the end of output
    // after the child has gone.
    close(pipeFds[1]);
    output_ = pipeFds[0];
    if (result != 0) {
        pid_ = -1;
        throw std::runtime_error("could not start " + argv[0]);
    }
}

Child::~Child() {
    // The check matters beyond saving a call: kill() with -1 would signal every process this user
    // may signal. The wait reaps the child and lasts until it has really ended.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    close(output_);
}

// Returns the line without its newline. Reading one byte at a time leaves whatever follows in the
// pipe for the next call. A timeout, the end of output or a read error gives "" and drops a
// partial line, so an empty line cannot be told from a failure.
std::string Child::readLine() {
    std::string line;
    for (;;) {
        pollfd ready{output_, POLLIN, 0};
        // The 30 s apply to each byte and not to the line as a whole.
        if (poll(&ready, 1, 30000) != 1) return "";
        char c = 0;
        if (read(output_, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

bool Child::running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    // The waitpid above has reaped the child, so its number may be given to another process;
    // forgetting it keeps the destructor from signalling that one.
    pid_ = -1;
    return false;
}

const Certs& certs() {
    // Declared before the paths that point into it, and static, so the files stay until the
    // program ends.
    static const TempDir dir;
    static const Certs made = [] {
        const std::string command = "/bin/sh " + supportDir + "/test_certs.sh " + dir.path().string();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("test_certs.sh failed");
        const auto& d = dir.path();
        // The values are given by position and must keep the order of the fields of Certs.
        return Certs{d / "ca.pem",  d / "leaf.pem", d / "leaf.key",        d / "untrusted.pem",  d / "untrusted.key",
                     d / "rsa.pem", d / "rsa.key",  d / "common-name.pem", d / "common-name.key"};
    }();
    return made;
}

// The bytes from start up to but not including end, each its position modulo 251.
// patternBytes(1000, 5000) has 4000 bytes and begins with 1000 % 251 = 247, as the tail of a
// longer body would. start must not exceed end, or the unsigned difference wraps round.
std::string patternBytes(std::size_t start, std::size_t end) {
    std::string bytes;
    bytes.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) bytes += static_cast<char>(i % 251);
    return bytes;
}

FixtureServer::FixtureServer(const nlohmann::json& script, Certificate certificate,
                             const std::vector<std::string>& serverOptions) {
    const auto scriptPath = dir_.path() / "script.json";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the server is started.
    std::ofstream(scriptPath) << script.dump();
    std::vector<std::string> argv{"/usr/bin/python3", supportDir + "/https_fixture_server.py", "--script",
                                  scriptPath.string(), "--log", (dir_.path() / "log.jsonl").string()};
    const auto serve = [&argv](const std::filesystem::path& cert, const std::filesystem::path& key) {
        argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
    };
    switch (certificate) {
    case Certificate::trusted: serve(certs().leaf, certs().leafKey); break;
    case Certificate::rsa: serve(certs().rsa, certs().rsaKey); break;
    case Certificate::commonNameOnly: serve(certs().commonName, certs().commonNameKey); break;
    case Certificate::untrusted: serve(certs().untrusted, certs().untrustedKey); break;
    // Without the certificate options the server speaks plain HTTP, which the scheme below has to
    // match.
    case Certificate::none: break;
    }
    argv.insert(argv.end(), serverOptions.begin(), serverOptions.end());
    scheme_ = certificate == Certificate::none ? "http" : "https";
    child_ = std::make_unique<Child>(argv);
    // Waits for the server to print its port, so a constructed FixtureServer has a URL to offer.
    port_ = child_->readLine();
    if (port_.empty()) throw std::runtime_error("the fixture server did not start");
}

std::string FixtureServer::url(const std::string& path) const { return scheme_ + "://127.0.0.1:" + port_ + path; }

// Reads the whole log anew on each call, one JSON object per line in the order written. A log that
// does not exist yet gives an empty list.
std::vector<nlohmann::json> FixtureServer::requests() const {
    std::vector<nlohmann::json> entries;
    std::ifstream log(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(log, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
}

NginxServer::NginxServer(const std::filesystem::path& root) {
    // The script's port was free a moment before nginx binds it; another program may take it first.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt has a folder of its own, so no log or setting of a failed one is picked up.
        // The new child is started before the assignment ends the previous one.
        child_ = std::make_unique<Child>(std::vector<std::string>{
            "/bin/sh", supportDir + "/nginx_server.sh", (dir_.path() / std::to_string(attempt)).string(),
            root.string(), certs().leaf.string(), certs().leafKey.string()});
        port_ = child_->readLine();
        log_ = dir_.path() / std::to_string(attempt) / "access.log";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // If nginx exits, for instance because the port was taken, running() turns false and the
        // next attempt begins without waiting out the 20 s.
        while (!port_.empty() && child_->running() && std::chrono::steady_clock::now() < deadline) {
            if (accepts(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    throw std::runtime_error("nginx did not start");
}

std::string NginxServer::url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }

// Returns the first count request lines, or fewer if 10 s pass first. It has to poll because nginx
// logs a request after answering it, so a client can be done before its line is there.
std::vector<std::string> NginxServer::requestLines(std::size_t count) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Each pass reads the log from its start, so lines kept from the pass before would be
        // counted twice.
        lines.clear();
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line) && lines.size() < count;) {
            // The request line is the first quoted part: from ... "GET /a HTTP/1.1" 200 ... it
            // takes GET /a HTTP/1.1. Without any quote both searches yield npos and the line is
            // skipped.
            const auto start = line.find('"');
            const auto end = line.find('"', start + 1);
            if (start != std::string::npos && end != std::string::npos) lines.push_back(line.substr(start + 1, end - start - 1));
        }
        if (lines.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
}

// Binding to port 0 makes the kernel pick a free port, and getsockname then reads its number back.
// The socket never listens and is closed on return, so a connection to the port is refused.
std::string closedPort() {
    const Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return std::to_string(ntohs(address.sin_port));
}

}  // namespace http_test
