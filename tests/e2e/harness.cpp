/*
 * Starts programs and local TLS servers as child processes and reads back what they leave behind:
 * logs, file trees, process lists and tool runs. Child is the base: run() and both servers start
 * their programs through it, and destroying it ends the process. A server start goes in a fixed
 * order: write the configuration, check that the port is free, start the Child, wait until the
 * port answers. Both servers use serverPort(), so only one can run at a time. Requests are not
 * tracked in memory; they are parsed from the server's log on each call. The probe script that
 * layOutProbedTools writes and the parser in toolRuns share one log format and must change
 * together.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/mounts_linux.h"
#include "platform/sha256.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace e2e {

fs::path installerProgram() { return E2E_INSTALLER; }
fs::path toolFolder() { return E2E_TOOL_DIR; }
fs::path systemApplications() { return E2E_SYSTEM_APPS; }
int serverPort() { return E2E_PORT; }
std::string teamID() { return E2E_TEAM_ID; }

namespace {

using Clock = std::chrono::steady_clock;

// Works on a copy, so the test program's own environment stays as it is. With HOME=/root inherited
// and a change of HOME to nothing, the result has no HOME entry at all, which is different from an
// empty "HOME=".
std::vector<std::string> environmentWith(const Environment& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Splits at the first '=', so a value may contain more of them: "OPTS=a=b" becomes OPTS
        // with the value "a=b".
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

// The pointers lead into the strings' own buffers, so texts must outlive the result and must not
// be changed or grown meanwhile. The closing null pointer is how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool acceptsConnections(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

// Throws when something else already answers on the port: the requests would go there instead.
void requireFreePort(const std::string& what) {
    if (acceptsConnections(serverPort()))
        throw std::runtime_error("cannot start " + what + ": another process already listens on port " +
                                 std::to_string(serverPort()));
}

// Starts a server and waits until its port takes connections; throws with its output when it ends
// or does not get there.
void awaitServer(Child& server, const fs::path& output, const std::string& what) {
    // The wait also stops when the server ends, so a bad configuration is reported right away
    // instead of after 20 seconds. The second running() tells the two outcomes apart, and refuses
    // an answer on the port from some other process once the server itself is gone.
    if (!eventually([&] { return !server.running() || acceptsConnections(serverPort()); }, milliseconds(20000)) ||
        !server.running())
        throw std::runtime_error(what + " did not start on port " + std::to_string(serverPort()) + ":\n" +
                                 testing_support::readFile(output));
}

}  // namespace

// Returns only once the program has been executed, or throws with the reason it could not be. The
// child reports a failure as an errno value through a close-on-exec pipe: a successful execve
// closes the write end and the parent reads end of file, a failed step writes the number first.
// argv must not be empty, and its first word must be a path, since execve does not search PATH.
Child::Child(const std::vector<std::string>& argv, const Environment& changes, const fs::path& output) {
    // Everything that allocates memory is done before the fork. In a program with several threads
    // the child may only make async-signal-safe calls, as another thread could have held the
    // allocator's lock when it was forked.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = environmentWith(changes);
    const std::vector<char*> argumentPointers = pointersTo(arguments);
    const std::vector<char*> environmentPointers = pointersTo(environment);
    // O_APPEND keeps what earlier processes wrote to the same file: a restarted server continues
    // its log, and run() counts on its own output coming after the old.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + output.string() + ": " + std::strerror(errno));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(out);
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test program that ends without its destructors (an abort, a library's exit) takes its
        // servers and programs with it, so that none of them holds the port for the tests after it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is sent only for a parent that ends after prctl. If it ended between
        // fork and prctl, the child already has another parent and must leave by itself. Linux
        // ties the signal to the thread that forked, so a Child has to be made on a thread that
        // lives at least as long as the process is needed.
        if (::getppid() != parent) ::_exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        // dup2 leaves the three standard descriptors open across execve. The rest are only marked
        // close-on-exec, not closed, because the report pipe must still work if execve fails. The
        // marking keeps files and sockets of the test program from leaking into the new one.
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(out, STDERR_FILENO) < 0 || ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Saved before write can change errno. _exit rather than exit keeps the child from
            // running the test program's exit handlers and flushing its buffered output a second
            // time.
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::execve(argumentPointers.front(), argumentPointers.data(), environmentPointers.data());
        // Reached only when execve failed. For a program that does not exist this sends ENOENT,
        // and the parent throws "cannot start ...: No such file or directory".
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved before the calls to close, which may overwrite errno. The parent's copy of the write
    // end must be closed too, or the read below would never see end of file.
    const int forkError = errno;
    ::close(out);
    ::close(report[1]);
    // A constructor that throws does not get its destructor run, so each failure path cleans up
    // for itself.
    if (pid_ < 0) {
        ::close(report[0]);
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(forkError));
    }
    int error = 0;
    ssize_t got = 0;
    // Blocks until the child has executed the program, reported an error or ended. A result of 0
    // means no error was reported; if the program then ends early, waitFor tells.
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got > 0) {
        // The failed child is reaped here, as ~Child will not run and it would stay a zombie.
        int ignored = 0;
        ::waitpid(pid_, &ignored, 0);
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(error));
    }
}

Child::~Child() {
    // A status means that the process has been reaped. Its number may belong to another process by
    // now, so it must not be signalled.
    if (status_) return;
    ::kill(pid_, SIGKILL);
    // The blocking wait ends because SIGKILL cannot be caught. Afterwards the process is gone and
    // its listening socket closed, which lets WebServer start again on the same port. Processes
    // that the child itself started are not killed here.
    int ignored = 0;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
}

// Asks at least once, even with a timeout of 0, which is what running() relies on. The status is
// kept in status_ because a process can be reaped only once; later calls answer from there. The
// wait can overrun the timeout by about one sleep of 20 ms.
std::optional<int> Child::waitFor(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        // EINTR just means another round. Any other error, such as ECHILD when something else has
        // reaped the process, would repeat forever, so it throws.
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return status_;
}

// A process that has ended but was not yet reaped still owns its number, so signalling it hits no
// stranger. Once status_ is set that no longer holds, and the call does nothing.
void Child::signal(int number) const {
    if (!status_) ::kill(pid_, number);
}

// Takes the raw status from waitFor, not an exit code: on Linux 256 gives "exit status 1" and 9
// gives "killed by signal 9".
std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

void run(const std::vector<std::string>& argv, const fs::path& output) {
    // The file may already hold output of earlier runs. Its size now marks where this run's part
    // begins, so the error message quotes only that.
    const auto before = fs::exists(output) ? fs::file_size(output) : 0;
    Child child(argv, {}, output);
    // After two minutes status is empty and the throw below destroys child, which kills the
    // program.
    const auto status = child.waitFor(milliseconds(120000));
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return;
    const std::string log = testing_support::readFile(output);
    // The min keeps substr from throwing std::out_of_range if the file has become shorter than it
    // was before the run.
    throw std::runtime_error(argv.front() + " failed (" + (status ? describeWaitStatus(*status) : "timed out") +
                             "):\n" + log.substr(std::min<std::size_t>(before, log.size())));
}

bool eventually(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        // Asks once more after the deadline, for a condition that came true between the check and
        // the look at the clock. With a timeout of 0 the condition can therefore be called twice,
        // so it must bear repeated calls.
        if (Clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

// The quiet time restarts with each change seen. With quiet at 500 ms and the last change seen at
// 300 ms, it returns true at the first sample from 800 ms on. A timeout no longer than quiet
// leaves no room to settle. A change that is undone between two samples goes unnoticed.
bool settles(const std::function<std::string()>& fingerprint, milliseconds quiet, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string last = fingerprint();
    // Read after fingerprint has returned, so the time a slow fingerprint takes does not count as
    // quiet.
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(100));
        std::string now = fingerprint();
        if (now != last) {
            last = std::move(now);
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

// Prints "/a.dmg [bytes=0-99]", or "/a.dmg [no range]" for a request without the header.
std::ostream& operator<<(std::ostream& out, const Request& request) {
    return out << request.path << " [" << request.range.value_or("no range") << "]";
}

FixtureServer::FixtureServer(const fs::path& folder, const nlohmann::json& script) : log_(folder / "requests.jsonl") {
    fs::create_directories(folder);
    // The script has to be on disk before the server starts, as the server gets its path on the
    // command line.
    testing_support::writeFile(folder / "script.json", script.dump(2));
    const fs::path certs = E2E_CERTS;
    const fs::path output = folder / "server.log";
    requireFreePort("the fixture server");
    process_.emplace(std::vector<std::string>{"/usr/bin/python3", E2E_SERVER, "--port", std::to_string(serverPort()),
                                              "--script", (folder / "script.json").string(), "--cert",
                                              (certs / "leaf.pem").string(), "--key", (certs / "leaf.key").string(),
                                              "--log", log_.string()},
                     Environment{}, output);
    // If this throws, process_ is already constructed and is destroyed with the other members, so
    // the server does not stay behind on the port.
    awaitServer(*process_, output, "the fixture server");
}

std::vector<Request> FixtureServer::requests() const {
    std::vector<Request> requests;
    std::istringstream lines(testing_support::readFile(log_));
    for (std::string line; std::getline(lines, line);) {
        const auto entry = nlohmann::json::parse(line);
        Request request{entry.at("path").get<std::string>(), std::nullopt};
        // A range that is not a string, such as JSON null, leaves the request without one. A
        // missing "path" or "range" key throws, as at() does.
        if (entry.at("range").is_string()) request.range = entry.at("range").get<std::string>();
        requests.push_back(std::move(request));
    }
    return requests;
}

// Reads the same lines in the same order as requests(), so the entry at an index belongs to the
// request at that index, provided no request came in between the two calls.
std::vector<double> FixtureServer::arrivals() const {
    std::vector<double> times;
    std::istringstream lines(testing_support::readFile(log_));
    for (std::string line; std::getline(lines, line);) times.push_back(nlohmann::json::parse(line).at("time").get<double>());
    return times;
}

namespace {

// nginx as one process in the foreground, without a master process.
std::vector<std::string> nginxCommand(const fs::path& folder, const fs::path& root, std::int64_t bytesPerSecond,
                                      const fs::path& log) {
    const fs::path certs = E2E_CERTS;
    const std::string f = folder.string();
    // nginx creates the last folder of each temp path itself but not its parents, so "temp" must
    // exist before it starts.
    fs::create_directories(folder / "temp");
    std::ostringstream config;
    // nginx heeds the user directive only under root and warns about it otherwise, so it is
    // written just for uid 0. The log format gives the three fields that WebServer::requests()
    // splits, as in "GET /a.dmg bytes=0-99", with "-" for a missing Range header. The Apache and
    // lighttpd formats must keep the same fields and order.
    config << (::getuid() == 0 ? "user root root;\n" : "") << "master_process off;\n"
           << "daemon off;\n"
           << "pid " << f << "/nginx.pid;\n"
           << "error_log " << f << "/error.log warn;\n"
           << "events { worker_connections 64; }\n"
           << "http {\n"
           << "    log_format e2e '$request_method $uri $http_range';\n"
           << "    access_log " << log.string() << " e2e;\n";
    // Each kind gets a path in folder, as the built-in defaults lie in system folders that an
    // ordinary user cannot write to.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config << "    " << kind << "_temp_path " << f << "/temp/" << kind << ";\n";
    config << "    default_type application/octet-stream;\n"
           << "    server {\n"
           << "        listen 127.0.0.1:" << serverPort() << " ssl;\n"
           << "        ssl_certificate " << (certs / "leaf.pem").string() << ";\n"
           << "        ssl_certificate_key " << (certs / "leaf.key").string() << ";\n"
           << "        root " << root.string() << ";\n"
           << (bytesPerSecond > 0 ? "        limit_rate " + std::to_string(bytesPerSecond) + ";\n" : "")
           << "    }\n"
           << "}\n";
    testing_support::writeFile(folder / "nginx.conf", config.str());
    // -e names the error log for the time before the configuration is read; without it nginx would
    // first try its built-in path.
    return {"/usr/sbin/nginx", "-p", f, "-c", f + "/nginx.conf", "-e", f + "/error.log"};
}

// Apache with the event module in its one-process mode (-X), so a kill ends every connection.
std::vector<std::string> apacheCommand(const fs::path& folder, const fs::path& root, std::int64_t bytesPerSecond,
                                       const fs::path& log) {
    const fs::path certs = E2E_CERTS;
    const std::string modules = "/usr/lib/apache2/modules/";
    const std::string f = folder.string();
    std::ostringstream config;
    // The directives below exist only once their modules are loaded: Require needs authz_core,
    // TypesConfig mime, SetEnv env, and the RATE_LIMIT filter ratelimit. "ssl" becomes "LoadModule
    // ssl_module /usr/lib/apache2/modules/mod_ssl.so".
    for (const char* module : {"mpm_event", "ssl", "authz_core", "mime", "env", "ratelimit"})
        config << "LoadModule " << module << "_module " << modules << "mod_" << module << ".so\n";
    config << (::getuid() == 0 ? "User nobody\nGroup nogroup\n" : "") << "ServerRoot " << f << "\n"
           << "ServerName 127.0.0.1\n"
           << "DefaultRuntimeDir " << f << "\n"
           << "PidFile " << f << "/apache2.pid\n"
           << "ErrorLog " << f << "/error.log\n"
           << "LogFormat \"%m %U %{Range}i\" e2e\n"
           << "CustomLog " << log.string() << " e2e\n"
           << "TypesConfig /etc/mime.types\n"
           << "Listen 127.0.0.1:" << serverPort() << "\n"
           << "SSLEngine on\n"
           << "SSLCertificateFile " << (certs / "leaf.pem").string() << "\n"
           << "SSLCertificateKeyFile " << (certs / "leaf.key").string() << "\n"
           << "DocumentRoot " << root.string() << "\n"
           << "<Directory " << root.string() << ">\n"
           << "    Require all granted\n"
           << "</Directory>\n";
    // The rate limit is in KiB/s.
    if (bytesPerSecond > 0)
        config << "<Location \"/\">\n"
               << "    SetOutputFilter RATE_LIMIT\n"
               << "    SetEnv rate-limit " << std::max<std::int64_t>(bytesPerSecond / 1024, 1) << "\n"
               << "</Location>\n";
    testing_support::writeFile(folder / "apache2.conf", config.str());
    return {"/usr/sbin/apache2", "-X", "-f", f + "/apache2.conf"};
}

// lighttpd in the foreground (-D). It offers HTTP/2, which curl takes, except with a rate limit:
// lighttpd 1.4.69 stops sending an HTTP/2 body halfway when its rate is limited.
std::vector<std::string> lighttpdCommand(const fs::path& folder, const fs::path& root, std::int64_t bytesPerSecond,
                                         const fs::path& log) {
    const fs::path certs = E2E_CERTS;
    const std::string f = folder.string();
    std::ostringstream config;
    config << "server.modules = (\"mod_openssl\", \"mod_accesslog\")\n"
           << "server.document-root = \"" << root.string() << "\"\n"
           << "server.bind = \"127.0.0.1\"\n"
           << "server.port = " << serverPort() << "\n"
           << "server.errorlog = \"" << f << "/error.log\"\n"
           << "accesslog.filename = \"" << log.string() << "\"\n"
           << "accesslog.format = \"%m %U %{Range}i\"\n"
           << "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
           << "ssl.engine = \"enable\"\n"
           << "ssl.pemfile = \"" << (certs / "leaf.pem").string() << "\"\n"
           << "ssl.privkey = \"" << (certs / "leaf.key").string() << "\"\n";
    // The rate limit is in KiB/s.
    if (bytesPerSecond > 0)
        config << "connection.kbytes-per-second = " << std::max<std::int64_t>(bytesPerSecond / 1024, 1) << "\n"
               << "server.feature-flags = (\"server.h2proto\" => \"disable\")\n";
    testing_support::writeFile(folder / "lighttpd.conf", config.str());
    // Without -D lighttpd would move to the background and the process that Child watches would
    // end at once, which awaitServer takes for a failed start.
    return {"/usr/sbin/lighttpd", "-D", "-f", f + "/lighttpd.conf"};
}

}  // namespace

std::string nameOf(WebServer::Kind kind) {
    switch (kind) {
    case WebServer::Kind::nginx:
        return "nginx";
    case WebServer::Kind::apache2:
        return "apache2";
    case WebServer::Kind::lighttpd:
        return "lighttpd";
    }
    // Reached only by a value outside the enum. The switch has no default, so that compilers can
    // warn when a new kind is not handled.
    return "?";
}

void PrintTo(WebServer::Kind kind, std::ostream* out) { *out << nameOf(kind); }

// nginx takes bytesPerSecond as it is. The other two get whole KiB, rounded down but at least 1:
// 100000 becomes 97, and 500 becomes 1 instead of 0.
WebServer::WebServer(Kind kind, const fs::path& folder, const fs::path& root, std::int64_t bytesPerSecond)
    : kind_(kind), folder_(folder), log_(folder / "access.log") {
    fs::create_directories(folder);
    // Each function writes the configuration file and returns the command line for it. The command
    // is kept in command_, so start() can run it again after a kill without writing anything anew.
    switch (kind) {
    case Kind::nginx:
        command_ = nginxCommand(folder, root, bytesPerSecond, log_);
        break;
    case Kind::apache2:
        command_ = apacheCommand(folder, root, bytesPerSecond, log_);
        break;
    case Kind::lighttpd:
        command_ = lighttpdCommand(folder, root, bytesPerSecond, log_);
        break;
    }
    start();
}

void WebServer::start() {
    const fs::path output = folder_ / (nameOf(kind_) + ".out");
    // Calling start() while the server still runs throws here, since the server itself answers on
    // the port. kill() has to come first.
    requireFreePort(nameOf(kind_));
    process_.emplace(command_, Environment{}, output);
    awaitServer(*process_, output, nameOf(kind_));
}

// Destroying the Child sends SIGKILL and waits for the end, so the port is no longer held when
// this returns. A second call does nothing.
void WebServer::kill() { process_.reset(); }

std::vector<Request> WebServer::requests() const {
    std::vector<Request> requests;
    std::istringstream lines(testing_support::readFile(log_));
    for (std::string line; std::getline(lines, line);) {
        // Fields are split at blanks, so the paths requested must not contain any, or the rest of
        // the path would be read as the range.
        std::istringstream fields(line);
        std::string method;
        std::string path;
        std::string range;
        fields >> method >> path >> range;
        // lighttpd logs the HTTP/2 connection preface as a request of its own.
        if (method != "GET") continue;
        requests.push_back({path, range == "-" ? std::nullopt : std::optional<std::string>(range)});
    }
    return requests;
}

Tree treeOf(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        // symlink_status looks at the item itself, so a link is described as a link and not as the
        // file or folder it points to.
        const auto status = it->symlink_status();
        const auto mode = static_cast<unsigned>(status.permissions());
        char modeText[16];
        // Four octal digits, including the set-id and sticky bits: 0755 for an ordinary program,
        // 4755 for a set-user-ID one.
        std::snprintf(modeText, sizeof modeText, "%04o", mode);
        std::string description;
        if (fs::is_symlink(status))
            description = "link -> " + fs::read_symlink(path).string();
        else if (fs::is_directory(status))
            description = std::string("folder ") + modeText;
        else
            description = std::string("file ") + modeText + " " + sha256Of(path);
        tree[fs::relative(path, root).string()] = description;
    }
    return tree;
}

// The error_code forms keep a missing folder from throwing; an error midway ends the loop with the
// names found so far. The names are sorted because a directory is listed in no particular order.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// As the kernel holds it: the driver of a volume mounted there, which a case may have stopped, is
// never asked.
std::int64_t sizeOf(const fs::path& file) {
    // -1 stands for any failure, a missing file included, and so differs from the 0 of an empty
    // file. A link is followed to its target.
    struct statx status {};
    return ::statx(AT_FDCWD, file.c_str(), AT_STATX_DONT_SYNC, STATX_SIZE, &status) == 0
               ? static_cast<std::int64_t>(status.stx_size)
               : -1;
}

std::string sha256Of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    platform::Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        // The last read usually falls short and sets the fail state, but gcount still tells how
        // much arrived, so it is hashed before the loop tests the stream. A file of 2.5 MiB takes
        // reads of 1, 1 and 0.5 MiB; an empty one adds zero bytes.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return platform::toHex(digest.finalize());
}

namespace {

// The processes whose /proc entry matches.
std::vector<pid_t> processesWhere(const std::function<bool(const fs::path& entry)>& matches) {
    std::vector<pid_t> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only names made of digits are processes; entries such as "self" or "meminfo" are passed
        // over. A process may end between the listing and the call to matches, so matches must
        // treat an unreadable entry as no match.
        if (name.find_first_not_of("0123456789") == std::string::npos && matches(it->path()))
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

}  // namespace

std::vector<pid_t> processesRunningFrom(const fs::path& folder) {
    // The slash at the end keeps "/tmp/a" from matching "/tmp/ab/tool". The kernel reports program
    // paths with links resolved, so folder must be given that way too, and without a trailing
    // slash.
    const std::string prefix = folder.string() + "/";
    return processesWhere([&](const fs::path& entry) {
        std::error_code unreadable;
        // The link cannot be read for kernel threads, for processes that have just ended or for
        // those of users out of reach; they are left out.
        const std::string program = fs::read_symlink(entry / "exe", unreadable).string();
        return !unreadable && program.starts_with(prefix);
    });
}

std::vector<pid_t> processesNaming(const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    return processesWhere([&](const fs::path& entry) {
        std::ifstream in(entry / "cmdline");
        // The words in cmdline are separated by NUL bytes. They are compared as they were passed:
        // a relative path or an option such as "--log=/folder/x" does not match. An entry that has
        // gone reads as empty and gives false.
        for (std::string word; std::getline(in, word, '\0');)
            if (word.starts_with(prefix)) return true;
        return false;
    });
}

void layOutProbedTools(const fs::path& toolFolder, const fs::path& codesignRoot, const fs::path& log,
                       const fs::path& faults) {
    // The order of the steps matters to toolRuns. The begin line and mount table are written
    // before the tool runs, so a run cut short still leaves a record. The end line comes after any
    // hold, and before the caller is killed, so a run that kills its caller still has its status.
    // Runs must not overlap, because an end line is credited to the latest begin line.
    std::string probe =
        "#!/bin/sh\n"
        "tool=$(basename \"$0\")\n"
        "{ echo \"begin $tool $PPID $1\"; cat /proc/self/mountinfo; } >> '@LOG@'\n"
        "if [ -e '@FAULTS@'/\"$tool\" ]; then status=1; else '@REAL@'/\"$tool\" \"$@\"; status=$?; fi\n"
        "hold='@FAULTS@'/\"$tool.hold\"\n"
        "if [ -e \"$hold\" ]; then\n"
        "    : > \"${hold}ing\"\n"
        "    while [ -e \"$hold\" ]; do sleep 0.05; done\n"
        "fi\n"
        "echo \"end $status\" >> '@LOG@'\n"
        "kill='@FAULTS@'/\"$tool.kill\"\n"
        "if [ $status -eq 0 ] && [ -e \"$kill\" ] && { [ ! -s \"$kill\" ] || [ \"$(cat \"$kill\")\" = \"$1\" ]; }; then\n"
        "    kill -KILL $PPID\n"
        "fi\n"
        "exit $status\n";
    const fs::path real = toolFolder / "real";
    // The paths end up between single quotes in the script, so they must not contain one, and
    // should be absolute, since the script runs in its caller's working directory. The search
    // starts from the front after each replacement, so a path must not contain its own placeholder
    // either.
    for (const auto& [placeholder, value] : {std::pair{"@LOG@", log}, {"@FAULTS@", faults}, {"@REAL@", real}})
        for (std::size_t at; (at = probe.find(placeholder)) != std::string::npos;)
            probe.replace(at, std::string_view(placeholder).size(), value.string());

    fs::create_directories(real);
    for (const char* name : {"hdiutil", "codesign", "ditto"}) {
        // The copy keeps its name because the probe finds the real tool by the name it was called
        // with. copy_file throws when the target exists, so toolFolder must not have been laid out
        // before.
        fs::copy_file(fs::path(E2E_BUILT_TOOLS) / name, real / name);
        testing_support::writeFile(toolFolder / name, probe);
        fs::permissions(toolFolder / name, fs::perms(0755));
    }
    fs::copy_file(codesignRoot, real / "codesign-root.pem");
}

// Lines between a begin and an end line pile up in table and are parsed as one mount table. "begin
// hdiutil 4242 attach", the mount lines and "end 0" make one run: tool hdiutil, caller 4242, first
// argument attach, status 0.
std::vector<ToolRun> toolRuns(const fs::path& log) {
    std::vector<ToolRun> runs;
    std::string table;
    std::istringstream lines(testing_support::readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("begin ")) {
            std::istringstream fields(line.substr(6));
            ToolRun run;
            fields >> run.tool >> run.caller;
            // Takes the rest of the line instead of one word, so an argument with spaces stays
            // whole. It is empty for a tool that was run without arguments.
            std::getline(fields >> std::ws, run.firstArgument);
            runs.push_back(std::move(run));
            table.clear();
        } else if (line.starts_with("end ") && !runs.empty()) {
            runs.back().mounted = platform::mounts::parseMountInfo(table);
            runs.back().status = std::stoi(line.substr(4));
        } else {
            // Lines of mountinfo start with a numeric mount ID, so they are not mistaken for begin
            // or end lines.
            table += line + "\n";
        }
    }
    // The last run may still be going or have been cut off. No end line has triggered the parsing
    // then, so it is done here, and status stays empty.
    if (!runs.empty() && !runs.back().status) runs.back().mounted = platform::mounts::parseMountInfo(table);
    return runs;
}

}  // namespace e2e
