/*
 * Runs real programs through runProcess and compares captured output, exit status and launch
 * errors with what a shell or a small helper program must give. The stop and parent-death tests
 * first learn a process identifier through a named pipe, take a handle on that process, and only
 * then end something, so the handle cannot name a later process with a reused number. The last
 * test is separate and covers the strict UTF-8 check on byte strings alone.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "platform/process_handle_posix.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::string_literals;
using platform::isValidUTF8;
using platform::runProcess;

// The script travels as one argument after -c, so only the shell itself splits or expands it.
platform::ProcessResult shell(const std::string& script) {
    return runProcess("/bin/sh", {"-c", script});
}

TEST(RunProcess, BothStreamsArriveAsOneTextInWriteOrder) {
    const auto result = shell("printf 'out '; printf 'err ' >&2; printf 'out again'");
    EXPECT_TRUE(result.launched);
    EXPECT_EQ(result.terminationStatus, 0);
    EXPECT_EQ(result.output, "out err out again");
}

TEST(RunProcess, TerminationStatus) {
    struct Case {
        std::string script;
        int status;
    };
    // A death by signal N reads as 128 + N.
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM},
                          {"kill -KILL $$", 128 + SIGKILL}};
    for (const auto& [script, status] : cases) {
        SCOPED_TRACE(script);
        const auto result = shell(script);
        EXPECT_TRUE(result.launched);
        EXPECT_EQ(result.terminationStatus, status);
        EXPECT_EQ(result.output, "");
    }
}

// Far more than a pipe holds, on both streams, so a wait before reading would never return.
TEST(RunProcess, LargeOutputDoesNotDeadlock) {
    const auto result = shell("head -c 400000 /dev/zero; head -c 300000 /dev/zero >&2; exit 7");
    EXPECT_EQ(result.terminationStatus, 7);
    EXPECT_EQ(result.output, std::string(700000, '\0'));
}

TEST(RunProcess, OutputIsRawBytes) {
    // The program receives backslash escapes as text and turns the octal 377 and 376 into the
    // bytes 0xff and 0xfe, neither of which can occur in UTF-8.
    const auto result = runProcess("/usr/bin/printf", {"a\\377\\376b"});
    EXPECT_EQ(result.terminationStatus, 0);
    // The literal is split because b is a hexadecimal digit: written together, \xfeb would be read
    // as one escape.
    EXPECT_EQ(result.output, "a\xff\xfe"
                             "b");
    EXPECT_FALSE(isValidUTF8(result.output));
}

TEST(RunProcess, ArgumentsArriveUnchangedOneEach) {
    const std::vector<std::string> arguments = {"two words", "\"double\"", "'single'", "$(id)", "`id`", "*",
                                                "a;b|c&d", "back\\slash", "", "new\nline", "$HOME"};
    // printf reuses its format for each further argument, so every argument comes back in brackets
    // of its own. The empty one shows as [], and a split or dropped argument would change the
    // number of brackets.
    std::vector<std::string> command = {"[%s]\n"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = runProcess("/usr/bin/printf", command);

    std::string expected;
    for (const auto& argument : arguments) expected += "[" + argument + "]\n";
    EXPECT_EQ(result.output, expected);
}

TEST(RunProcess, ArgumentZeroIsThePath) {
    // With -c and no operand after the script, the shell sets $0 to the name it was started under,
    // so this shows the first entry of the argument list.
    EXPECT_EQ(shell("printf '%s' \"$0\"").output, "/bin/sh");
}

TEST(RunProcess, LaunchFailuresAreReportedWithTheSystemsText) {
    testing_support::TempDir dir;
    testing_support::writeFile(dir / "not-executable", "#!/bin/sh\necho ran\n");
    // Three ways to fail: no such file, a file without execute permission, and a directory.
    for (const auto& path : {(dir / "missing").string(), (dir / "not-executable").string(), dir.path().string()}) {
        SCOPED_TRACE(path);
        const auto result = runProcess(path, {});
        EXPECT_FALSE(result.launched);
        EXPECT_FALSE(result.launchError.empty());
        EXPECT_EQ(result.output, "");
    }
}

// A descriptor this process opened without close-on-exec must not reach the child.
TEST(RunProcess, OnlyTheStandardDescriptorsAreOpenInTheChild) {
    const int leaky = ::open("/dev/null", O_RDONLY);
    // F_DUPFD gives the lowest free number from 50 up, with close-on-exec clear. The high copy
    // catches a launcher that closes only the first few descriptors.
    const int leakyHigh = ::fcntl(leaky, F_DUPFD, 50);
    ASSERT_GE(leakyHigh, 50);
    const auto result = runProcess(LIST_FDS_PROGRAM, {});
    ::close(leakyHigh);
    ::close(leaky);
    ASSERT_TRUE(result.launched) << result.launchError;

    std::vector<int> descriptors;
    std::istringstream lines(result.output);
    for (int descriptor; lines >> descriptor;) descriptors.push_back(descriptor);
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2})) << result.output;
}

// The child's signal mask or ignored set, from the kernel's view of it.
unsigned long long signalSet(const std::string& status, const std::string& field) {
    const auto at = status.find(field + ":\t");
    // The size plus 2 steps over the name, the colon and the tab to 16 hexadecimal digits. A
    // missing field yields all ones, so the checks that a bit is clear fail instead of passing on
    // absent data.
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// What this process ignores or blocks is not handed down.
TEST(RunProcess, ChildStartsWithDefaultSignals) {
    // Both an ignored signal and a blocked one survive exec, so the child would inherit them
    // unless the launch resets them. The old state is put back before the expectations, so later
    // tests are not affected.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigset_t saved;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);

    const auto status = runProcess("/bin/cat", {"/proc/self/status"}).output;

    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::signal(SIGPIPE, previous);
    // Signal N is bit N - 1 in these masks: SIGPIPE, 13 on Linux, is 0x1000.
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    EXPECT_EQ(signalSet(status, "SigIgn") & bit(SIGPIPE), 0u) << status;
    EXPECT_EQ(signalSet(status, "SigBlk") & bit(SIGUSR1), 0u) << status;
}

TEST(RunProcess, InheritsEnvironmentAndWorkingDirectory) {
    ::setenv("RUN_PROCESS_TEST_VALUE", "inherited value", 1);
    const auto result = shell("printf '%s\\n' \"$RUN_PROCESS_TEST_VALUE\"; pwd");
    ::unsetenv("RUN_PROCESS_TEST_VALUE");
    EXPECT_EQ(result.output, "inherited value\n" + std::filesystem::current_path().string() + "\n");
}

TEST(RunProcess, CallsOnSeveralThreadsKeepTheirOwnOutput) {
    constexpr int threads = 4;
    constexpr int runs = 5;
    // Sized before the threads start and never resized after. Each thread appends only to the
    // inner vector of its own index, so no lock is needed.
    std::vector<std::vector<std::string>> outputs(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, because the loop goes on changing it while the thread runs.
        workers.emplace_back([t, &outputs] {
            for (int run = 0; run < runs; ++run)
                outputs[t].push_back(runProcess("/usr/bin/printf", {std::to_string(t) + ":" + std::to_string(run)}).output);
        });
    }
    for (auto& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t)
        for (int run = 0; run < runs; ++run) EXPECT_EQ(outputs[t][run], std::to_string(t) + ":" + std::to_string(run));
}

// A process started by a script that writes its process identifier into a pipe: a handle on it,
// taken before anything can end it.
platform::posix::Descriptor startedThrough(const std::filesystem::path& pipe) {
    // Opening a named pipe for reading blocks until a writer opens it, so this line also waits for
    // the script to get that far.
    std::ifstream in(pipe);
    pid_t started = 0;
    in >> started;
    return platform::posix::openProcess(started);
}

// The handle becomes readable when the process has ended. A timeout makes poll return 0 and an
// error -1, and both count as not ended.
bool endsWithin(const platform::posix::Descriptor& process, int milliseconds) {
    pollfd ended{process.get(), POLLIN, 0};
    return ::poll(&ended, 1, milliseconds) == 1;
}

// A stop ends the tool with what it started: SIGTERM to the group, and SIGKILL a second later for
// a tool that ignores it.
TEST(RunProcess, AStopEndsTheToolAndWhatItStarted) {
    struct Case {
        const char* name;
        const char* ignore;
        int status;
    };
    // An ignored signal is inherited by what the shell starts, so in the second case the sleep
    // ignores SIGTERM too and both need SIGKILL. The statuses are 128 + 15 = 143 and 128 + 9 =
    // 137.
    const Case cases[] = {{"ends on SIGTERM", "", 128 + SIGTERM}, {"ignores SIGTERM", "trap '' TERM; ", 128 + SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const auto pipe = dir / "started";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::stop_source stop;
        platform::ProcessResult result;
        std::thread run([&] {
            // $! is the identifier of the background sleep, not of the shell, and the final wait
            // keeps the shell alive, so the stop meets a tool with a running child.
            result = runProcess("/bin/sh", {"-c", std::string(c.ignore) + "sleep 600 & echo $! > '" + pipe.string() + "'; wait"},
                                stop.get_token());
        });
        ::alarm(20);
        // If the script never opens the pipe this would block for ever; the alarm around it ends
        // the whole test program after 20 seconds instead.
        const auto started = startedThrough(pipe);
        ::alarm(0);
        stop.request_stop();
        // The join comes before result is read, since the other thread writes it, and before the
        // next assertion, since leaving the scope with a joinable thread would terminate the
        // program.
        run.join();
        ASSERT_GE(started.get(), 0);
        EXPECT_TRUE(result.launched);
        EXPECT_EQ(result.terminationStatus, c.status);
        EXPECT_TRUE(endsWithin(started, 5000)) << "what the tool started outlived it";
    }
}

TEST(RunProcess, AStopRequestedBeforeTheCallStartsNothing) {
    testing_support::TempDir dir;
    std::stop_source stop;
    stop.request_stop();
    const auto stopped = runProcess("/bin/sh", {"-c", "touch '" + (dir / "ran").string() + "'"}, stop.get_token());
    EXPECT_FALSE(stopped.launched);
    EXPECT_FALSE(stopped.launchError.empty());
    // The script would create this file, so its absence shows that no shell ran, beyond what the
    // result reports.
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// The kernel ends the tool of a parent that is killed, which can do nothing itself.
TEST(RunProcess, TheToolEndsWhenItsParentIsKilled) {
    testing_support::TempDir dir;
    const auto pipe = dir / "started";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string program = RUN_PROCESS_PROGRAM;
    std::string sh = "/bin/sh";
    std::string option = "-c";
    // The shell writes its own identifier and then becomes the sleep through exec, which keeps
    // that identifier, so the handle taken from the pipe follows the sleep itself.
    std::string script = "echo $$ > '" + pipe.string() + "'; exec sleep 600";
    char* argv[] = {program.data(), sh.data(), option.data(), script.data(), nullptr};
    pid_t parent = 0;
    // posix_spawn returns the error number directly, so success is 0. The argument array points
    // into the strings above, which must outlive the call.
    ASSERT_EQ(::posix_spawn(&parent, argv[0], nullptr, nullptr, argv, environ), 0);
    ::alarm(20);
    const auto tool = startedThrough(pipe);
    ::alarm(0);
    ASSERT_GE(tool.get(), 0);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(endsWithin(tool, 5000)) << "the tool outlived its killed parent";
    // If the expectation above failed, the sleep would otherwise run on for up to ten minutes.
    platform::posix::signalProcess(tool, SIGKILL);
}

TEST(IsValidUTF8, StrictDecoding) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The s suffix keeps the text after the embedded NUL, where a plain literal would stop. Worked
    // values: ed a0 80 decodes to 0xD800, the first surrogate; f4 90 80 80 to 0x110000, one past
    // the last code point; c1 bf to 0x7F, which fits in one byte and is therefore overlong.
    const Case cases[] = {
        {"", true},
        {"plain ASCII with a \0 inside"s, true},
        {"\xc3\xa9t\xc3\xa9", true},              // é, two bytes
        {"\xe2\x80\xa6", true},                   // …, three bytes
        {"\xf0\x9f\x98\x80", true},               // four bytes
        {"\xed\x9f\xbf", true},                   // U+D7FF, below the surrogates
        {"\xee\x80\x80", true},                   // U+E000, above them
        {"\xf4\x8f\xbf\xbf", true},               // U+10FFFF
        {"\xc0\x80", false},                      // overlong NUL
        {"\xc1\xbf", false},                      // overlong
        {"\xe0\x9f\xbf", false},                  // overlong three-byte
        {"\xf0\x8f\xbf\xbf", false},              // overlong four-byte
        {"\xed\xa0\x80", false},                  // high surrogate
        {"\xed\xbf\xbf", false},                  // low surrogate
        {"\xf4\x90\x80\x80", false},              // above U+10FFFF
        {"\xf5\x80\x80\x80", false},              // lead byte never used
        {"\xff", false},
        {"\x80", false},                          // lone continuation
        {"\xe2\x80", false},                      // cut short at the end
        {"\xe2\x28\xa1", false},                  // continuation missing mid-sequence
        {"\xc3\xa9\xa9", false},                  // one continuation too many
    };
    for (const auto& [bytes, valid] : cases) {
        // PrintToString escapes unprintable bytes, so a failing case can be told from the trace.
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(isValidUTF8(bytes), valid);
    }
}

}  // namespace
