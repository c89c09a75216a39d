// SIGTERM, SIGINT and SIGHUP against the Linux platform's application, in a child process that
// reports what its delegate sees (termination_probe).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor_posix.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace window_tests {
namespace {

using platform::posix::Descriptor;

// The probe as a child whose standard output the test reads; killed and reaped when destroyed.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& arguments) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        output_.reset(ends[0]);
        Descriptor writeEnd(ends[1]);
        platform::posix::SpawnFileActions actions;
        ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
        std::vector<std::string> words = {TERMINATION_PROBE};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        EXPECT_EQ(
            ::posix_spawn(&pid_, argv.front(), actions.get(), nullptr, argv.data(), environ), 0);
    }
    ~Probe() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    void signal(int number) const { ::kill(pid_, number); }
    // The next line it printed; empty at the end of its output.
    std::string readLine() {
        std::string line;
        char c = 0;
        while (::read(output_.get(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // The wait status once it has ended, waiting at most ten seconds; nothing while it runs.
    std::optional<int> waitForEnd() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = 0;
        return status;
    }

private:
    pid_t pid_ = 0;
    Descriptor output_;
};

// The probe waits after its event loop has returned, as the installer does while it ends: a signal
// then ends it at once, whichever way termination began.
TEST(TerminationSignalTest, EachEndsTheRunInOrderOnceAndASecondEndsTheProcessAtOnce) {
    const struct {
        const char* name;
        int first;  // 0: the probe quits by itself, as the button does
        int second;
    } cases[] = {
        {"SIGTERM, SIGTERM", SIGTERM, SIGTERM},
        {"SIGINT, SIGHUP", SIGINT, SIGHUP},
        {"SIGHUP, SIGINT", SIGHUP, SIGINT},
        {"quit, SIGTERM", 0, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe(c.first ? std::vector<std::string>{} : std::vector<std::string>{"--quit"});
        ASSERT_EQ(probe.readLine(), "launched");
        if (c.first) probe.signal(c.first);
        EXPECT_EQ(probe.readLine(), "terminating");
        ASSERT_EQ(probe.readLine(), "ended 0");

        probe.signal(c.second);
        const auto status = probe.waitForEnd();
        ASSERT_TRUE(status) << "the second signal did not end the process";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.second)
            << "wait status " << *status;
    }
}

}  // namespace
}  // namespace window_tests
