#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/run_tool.h"

namespace {

ToolResult shell(const std::string& script) { return runTool("/bin/sh", {"-c", script}); }

TEST(RunToolTest, ASilentToolGivesItsStatusAndNoText) {
    EXPECT_EQ(shell("exit 0").status, 0);
    EXPECT_EQ(shell("exit 0").output, "");
    EXPECT_EQ(shell("exit 7").status, 7);
}

TEST(RunToolTest, BothStreamsArriveAsOneTextInTheOrderWritten) {
    const auto result = shell("printf 'out one\\n'; printf 'err one\\n' >&2; printf 'out two\\n'; exit 3");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "out one\nerr one\nout two\n");
}

// Far more than a pipe holds: reading before waiting keeps the tool from blocking on a full pipe.
TEST(RunToolTest, LargeOutputFromBothStreamsIsReadToTheEnd) {
    const auto result = shell("head -c 600000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, std::string(600000, 'a') + std::string(300000, 'b'));
}

TEST(RunToolTest, OutputThatIsNotUTF8IsDroppedButTheStatusIsKept) {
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
    std::vector<std::string> call = {"-c", "for argument in \"$@\"; do printf '[%s]' \"$argument\"; done", "sh"};
    call.insert(call.end(), arguments.begin(), arguments.end());

    const auto result = runTool("/bin/sh", call);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "[two words]['single'][\"double\"][$HOME][*][a;b|c &][][-R]");
}

}  // namespace
