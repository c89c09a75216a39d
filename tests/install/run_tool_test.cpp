/*
 * Runs real child processes through runTool and checks the three things a result carries: status,
 * output and ending. Most cases hand a small script to /bin/sh, so the script decides what is
 * written, to which stream and how the process ends. The logged case goes through runLoggedTool
 * instead, then reads the log file back from a temporary folder and compares it line by line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_log.h"
#include "install/run_tool.h"
#include "tests/support/run_log_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_main_queue.h"

namespace {

ToolResult shell(const std::string& script) { return runTool("/bin/sh", {"-c", script}); }

TEST(RunToolTest, ASilentToolGivesItsStatusAndNoText) {
    EXPECT_EQ(shell("exit 0").status, 0);
    EXPECT_EQ(shell("exit 0").output, "");
    EXPECT_EQ(shell("exit 7").status, 7);
}

TEST(RunToolTest, BothStreamsArriveAsOneTextInTheOrderWritten) {
    // The doubled backslash leaves the newline escape to the shell's printf. The error line sits
    // between two output lines, so collecting the streams one after the other would fail here.
    const auto result = shell("printf 'out one\\n'; printf 'err one\\n' >&2; printf 'out two\\n'; exit 3");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "out one\nerr one\nout two\n");
}

// Far more than a pipe holds: reading before waiting keeps the tool from blocking on a full pipe.
TEST(RunToolTest, LargeOutputFromBothStreamsIsReadToTheEnd) {
    // The semicolon starts the second pipeline only after the first has ended, so every a comes
    // before the first b.
    const auto result = shell("head -c 600000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, std::string(600000, 'a') + std::string(300000, 'b'));
}

TEST(RunToolTest, OutputThatIsNotUTF8IsDroppedButTheStatusIsKept) {
    // Octal 351 is byte E9, which in UTF-8 opens a three-byte sequence; the newline after it
    // cannot continue one, so the text is invalid.
    const auto result = shell("printf 'caf\\351\\n'; exit 4");
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(shell("printf 'caf\\303\\251 \\342\\200\\246'").output, "café …");
}

TEST(RunToolTest, AToolThatCannotStartGivesMinusOneAndTheReason) {
    const auto result = runTool("/nonexistent/hdiutil", {"attach"});
    EXPECT_EQ(result.status, -1);
    EXPECT_FALSE(result.output.empty());
}

TEST(RunToolTest, ArgumentsReachTheToolUnchangedOneEach) {
    const std::vector<std::string> arguments = {"two words", "'single'", "\"double\"", "$HOME", "*", "a;b|c &", "", "-R"};
    // The last "sh" becomes $0; without it the shell would take "two words" as $0 and the loop
    // would miss it. The brackets make the empty argument visible as [].
    std::vector<std::string> call = {"-c", "for argument in \"$@\"; do printf '[%s]' \"$argument\"; done", "sh"};
    call.insert(call.end(), arguments.begin(), arguments.end());

    const auto result = runTool("/bin/sh", call);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "[two words]['single'][\"double\"][$HOME][*][a;b|c &][][-R]");
}

// The log shows each run as a shell would read it back, its status and its output's last 8 lines,
// each at most 200 bytes: what a support reply can quote, however much the tool wrote.
TEST(RunToolTest, ALoggedRunShowsTheCommandLineTheStatusAndTheLastLines) {
    testing_support::TempDir folder;
    testing_support::VirtualMainQueue clock;
    RunLog log(clock);
    log.open(folder.path(), "run");
    const std::string script =
        "for n in 1 2 3 4 5 6 7 8 9; do echo line $n; done; printf '%0250d\n\n' 0 >&2; exit 3";
    EXPECT_EQ(runLoggedTool(log, "/bin/sh", {"-c", script, "it's", "-R", "a b"}).status, 3);
    EXPECT_EQ(runLoggedTool(log, "/bin/true", {}).status, 0);
    EXPECT_EQ(runLoggedTool(log, "/nonexistent/hdiutil", {"attach"}).status, -1);

    const auto lines = testing_support::runLogLines(folder / RunLog::fileName);
    const std::vector<std::string> expected = {
        "run",
        "tool /bin/sh -c 'for n in 1 2 3 4 5 6 7 8 9; do echo line $n; done; printf '\\''%0250d\\x0a\\x0a'\\'' 0 >&2; exit 3' "
        "'it'\\''s' -R 'a b'",
        "tool sh: exit status 3, last output:",
        "output line 3", "output line 4", "output line 5", "output line 6", "output line 7", "output line 8",
        "output line 9", "output " + std::string(200, '0') + "…",
        "tool /bin/true",
        "tool true: exit status 0, no output",
        "tool /nonexistent/hdiutil attach",
        "tool hdiutil: not started: No such file or directory, no output",
    };
    EXPECT_EQ(lines, expected);
}

// How a tool ended is told in the system's words: an exit status, or the signal that ended it.
TEST(RunToolTest, TheEndingNamesTheExitStatusOrTheSignal) {
    EXPECT_EQ(runTool("/bin/sh", {"-c", "exit 3"}).ending, "sh: exit status 3");
    // $$ is the shell's own process id, so the tool itself dies by the signal.
    const auto killed = runTool("/bin/sh", {"-c", "kill -KILL $$"});
    EXPECT_EQ(killed.status, 128 + 9);
    EXPECT_EQ(killed.ending, "sh: signal 9 (Killed)");
    EXPECT_EQ(runTool("/nonexistent/ditto", {}).ending, "ditto: not started: No such file or directory");
}

}  // namespace
