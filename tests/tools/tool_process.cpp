/*
 * Starts programs for the tests, either to their end with the output collected (run) or in the
 * background (Child). Both build the argument list with argvOf, spawn with the environment of the
 * test process and turn the wait status into a number with exitStatus. A Child owns its process
 * until wait() has reaped it, and pid_ is -1 from then on.
 */
#include "tests/tools/tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tools_test {
namespace {

// The returned pointers lead into programText and arguments, so both must stay alive and unchanged
// until the program has been spawned.
std::vector<char*> argvOf(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          std::string& programText) {
    programText = program.string();
    std::vector<char*> argv{programText.data()};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int exitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The signal mask line of /proc/PID/status named field, as a number; 0 when it is not there.
unsigned long long signalMask(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // A line such as "SigCgt:" followed by a tab and 0000000000004000 is read as hexadecimal;
    // stoull skips the tab.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return 0;
}

}  // namespace

std::filesystem::path toolDirectory() {
    return std::filesystem::path(INSTALLER_BINARY_DIR) / "tools";
}

std::filesystem::path tool(const std::string& name) {
    return toolDirectory() / name;
}

Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the program keeps its two outputs and loses both
    // original ends.
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    std::string programText;
    auto argv = argvOf(program, arguments, programText);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv.data(), environ);
    // The write end has to be closed here before reading starts, or read would never report the
    // end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    Outcome outcome;
    if (spawned != 0) {
        ::close(ends[0]);
        outcome.output = "cannot start " + programText;
        return outcome;
    }
    char buffer[4096];
    // The pipe is emptied before waitpid: a program that writes more than the pipe holds would
    // otherwise block and never exit.
    for (;;) {
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = exitStatus(status);
    return outcome;
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string programText;
    auto argv = argvOf(program, arguments, programText);
    const int spawned = posix_spawn(&pid_, programText.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + programText);
}

Child::~Child() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    wait();
}

bool Child::waitForSignalDisposition(int signal, bool ignored) {
    // Signal 1 is bit 0 of the mask, so signal 15 is bit 14, or 0x4000.
    const auto bit = 1ull << (signal - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && running()) {
        if (signalMask(pid_, ignored ? "SigIgn" : "SigCgt") & bit) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so the destructor must no longer
    // send a kill to it.
    pid_ = -1;
    return exitStatus(status);
}

bool Child::running() {
    siginfo_t info{};
    // WNOWAIT leaves an ended child to wait(); si_pid stays 0 while it runs.
    return pid_ >= 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

}  // namespace tools_test
