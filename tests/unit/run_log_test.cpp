#include "manifest/processor.h"
#include "tests/support/run_log_lines.h"
#include "tests/unit/harness.h"

#include <sstream>

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The run's first record at the virtual clock's start, 2001-09-09 01:46:40 UTC.
std::string header() {
    return "2001-09-09T01:46:40.000Z run: install-tavrino " INSTALLER_PROJECT_VERSION ", processor " + processorKey() +
           ", download host downloads.test\n";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Every record is led by its time in UTC to the millisecond; what the window shows is quoted, and a
// control character in it cannot start a line of its own.
TEST_F(InstallerTest, TheLogBeginsWithTheRunAndTimesEveryRecord) {
    platform.main.advance(1.2345);
    platform::Response busy{true, 503, {{"Content-Length", "4"}, {"Content-Encoding", "gzip"}}};
    platform.httpLayer.shared.tasks.at(0).completion(std::string("busy"), busy, std::nullopt);
    platform.main.runUntilIdle();
    in().setStatus("two\nlines", "say \"x\"");
    in().fail("It failed.");

    EXPECT_EQ(linesOf(readFile(workDir() / "install.log")),
              linesOf(header() +
                      "2001-09-09T01:46:40.000Z stage fetchManifest\n"
                      "2001-09-09T01:46:40.000Z status \"Checking for the newest version…\"\n"
                      "2001-09-09T01:46:40.000Z manifest request https://downloads.test/downloads/latest.json, no Range\n"
                      "2001-09-09T01:46:41.234Z manifest reply 503, Content-Length 4, no Content-Range, Content-Encoding gzip\n"
                      "2001-09-09T01:46:41.234Z manifest ended with 4 bytes: complete\n"
                      "2001-09-09T01:46:41.234Z manifest refused for " + processorKey() + "\n"
                      "2001-09-09T01:46:41.234Z status \"Waiting for the internet connection…\"\n"
                      "2001-09-09T01:46:41.234Z detail \"It continues by itself when the connection is back.\"\n"
                      "2001-09-09T01:46:41.234Z status \"two\\x0alines\"\n"
                      "2001-09-09T01:46:41.234Z detail \"say \\\"x\\\"\"\n"
                      "2001-09-09T01:46:41.234Z failure \"It failed.\"\n"
                      "2001-09-09T01:46:41.234Z detail \"If this keeps happening, write to help@quorvel.test.\"\n"));
}

// The bound is 256 KiB: the record that would pass it moves the log to install.log.1 first, and the
// new log begins with the run's first record again, so that it always names the run.
TEST(TheRunLog, IsMovedToTheOlderNameByTheRecordThatWouldPass256KiB) {
    for (const std::size_t over : {0, 1}) {
        SCOPED_TRACE(over);
        testing_support::TestPlatform platform;
        testing_support::setTestGlobals(platform.root / "tools", platform.root / "Applications");
        const fs::path workDir = platform.home / ".local/share/Quorvel/installer";
        fs::create_directories(workDir);
        const std::string earlier = std::string(256 * 1024 - header().size() + over - 1, 'e') + "\n";
        writeFile(workDir / "install.log", earlier);

        Installer launched(platform);
        platform.app.setDelegate(&launched);
        platform.app.run();

        // Just at the bound, the header fits, and the next record moves the log.
        EXPECT_TRUE(readFile(workDir / "install.log.1") == (over ? earlier : earlier + header()));
        const auto lines = linesOf(readFile(workDir / "install.log"));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0] + "\n", header());
        EXPECT_EQ(lines[1], "2001-09-09T01:46:40.000Z stage fetchManifest");
    }
}
