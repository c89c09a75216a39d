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
                      "2001-09-09T01:46:41.234Z manifest reply 503, Content-Length 4, no Content-Range, no Content-Type, "
                      "Content-Encoding gzip\n"
                      "2001-09-09T01:46:41.234Z manifest ended with 4 bytes: complete\n"
                      "2001-09-09T01:46:41.234Z manifest refused for " + processorKey() + ": status 503, not 200\n"
                      "2001-09-09T01:46:41.234Z status \"Waiting for the internet connection…\"\n"
                      "2001-09-09T01:46:41.234Z detail \"It continues by itself when the connection is back.\"\n"
                      "2001-09-09T01:46:41.234Z status \"two\\x0alines\"\n"
                      "2001-09-09T01:46:41.234Z detail \"say \\\"x\\\"\"\n"
                      "2001-09-09T01:46:41.234Z failure \"It failed.\"\n"
                      "2001-09-09T01:46:41.234Z detail \"If this keeps happening, write to help@quorvel.test.\"\n"));
}

// No user name, password, query string or fragment of an address reaches the log, in whatever form
// the transport's words quote a proxy setting; an e-mail address and everything else stay.
TEST(TheRunLog, KeepsNoSecretOfAnAddress) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Unsupported proxy scheme for 'socks6://alice:Pw1@127.0.0.1:1080'",
         "Unsupported proxy scheme for 'socks6://127.0.0.1:1080'"},
        {"Unsupported proxy syntax in 'http://alice:Pw 2@127.0.0.1:9'", "Unsupported proxy syntax in 'http://127.0.0.1:9'"},
        {"Unsupported proxy syntax in 'http://alice:Pw'3@127.0.0.1:99999'",
         "Unsupported proxy syntax in 'http://127.0.0.1:99999'"},
        {"Unsupported proxy syntax in 'alice:Pw4@127.0.0.1:99999'", "Unsupported proxy syntax in '127.0.0.1:99999'"},
        {"Unsupported proxy syntax in 'alice@127.0.0.1:99999'", "Unsupported proxy syntax in '127.0.0.1:99999'"},
        {"proxy alice:Pw5@proxy.example:3128 refused", "proxy proxy.example:3128 refused"},
        {"http://alice:Pw/6@proxy.example:1", "http://proxy.example:1"},
        {"http://al%40ice:Pw%3A7@h:1/x", "http://h:1/x"},
        {"from https://a:Pw8@h1/x?token=Pw9#Pw10 to ftp://c:Pw11@h2/y.", "from https://h1/x to ftp://h2/y."},
        {"https://h/downloads/a.dmg?key=Pw12, Range bytes=5-", "https://h/downloads/a.dmg, Range bytes=5-"},
        {"https://h:8443/downloads/a,b.dmg, no Range", "https://h:8443/downloads/a,b.dmg, no Range"},
        {"If this keeps happening, write to help@quorvel.test.", "If this keeps happening, write to help@quorvel.test."},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
    };
    for (const auto& [text, logged] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(withoutSecrets(text), logged);
    }
}

// Every record goes through it, a tool's output lines too.
TEST_F(InstallerTest, NoRecordHoldsTheUserInformationOfAnAddress) {
    in().runLog.write("manifest ended: dropped: Unsupported proxy scheme for 'socks6://alice:Pw1@127.0.0.1:1'");
    in().runLog.write("output tool said http://bob:Pw2@h/x?q=Pw3");
    const std::string log = readFile(workDir() / "install.log");
    EXPECT_EQ(log.find("Pw"), std::string::npos) << log;
    EXPECT_NE(log.find("'socks6://127.0.0.1:1'"), std::string::npos) << log;
    EXPECT_NE(log.find("tool said http://h/x\n"), std::string::npos) << log;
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

// Support reads why a manifest was not taken, in the words check-release uses, and a connection that
// never answered is told apart from a refusal.
TEST_F(InstallerTest, ARefusedManifestSaysWhyAndNoReplyIsNoRefusal) {
    const std::string key = processorKey();
    const std::string hash(64, 'a');
    struct Case {
        const char* name;
        std::optional<platform::Response> response;
        std::optional<std::string> body;
        std::optional<std::string> error;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"a size given as text", platform::Response{true, 200},
         R"({"files":{")" + key + R"(":{"name":"T.dmg","size":"2000000","sha256":")" + hash + R"("}}})", std::nullopt,
         "manifest refused for " + key + ": it refuses \"size\" \"2000000\" (7 bytes); it takes a number of more than "
         "1,000,000 bytes"},
        {"a page", platform::Response{true, 200, {{"Content-Type", "text/html"}}}, "<html>Sign in</html>", std::nullopt,
         "manifest refused for " + key + ": the body is not a JSON object"},
        {"404", platform::Response{true, 404}, "not here", std::nullopt, "manifest refused for " + key + ": status 404, not 200"},
        {"no network", std::nullopt, std::nullopt, "Could not resolve host: downloads.test",
         "manifest ended: no reply came: Could not resolve host: downloads.test"},
    };
    for (std::size_t attempt = 0; attempt < cases.size(); ++attempt) {
        const Case& c = cases[attempt];
        SCOPED_TRACE(c.name);
        platform.httpLayer.shared.tasks.at(attempt).completion(c.body, c.response, c.error);
        platform.main.advance(5);
        const auto lines = testing_support::runLogLines(workDir() / "install.log");
        EXPECT_TRUE(testing_support::holdsInOrder(lines, {"stage fetchManifest", c.logged, "status \"Waiting"}));
    }
    EXPECT_EQ(readFile(workDir() / "install.log").find("manifest refused for " + key + "\n"), std::string::npos);
}

// A day offline: each attempt goes as the one before, so it is counted, not written again; the log
// stays small, and what happens next is written as ever.
TEST_F(InstallerTest, RetriesThatRepeatAreCountedAndADayOfflineStaysSmall) {
    constexpr int attemptsInADay = 24 * 3600 / 5;
    for (int attempt = 0; attempt < attemptsInADay; ++attempt) {
        platform.httpLayer.shared.tasks.at(static_cast<std::size_t>(attempt))
            .completion(std::nullopt, std::nullopt, std::string("Could not connect to server"));
        platform.main.advance(5);
    }
    // A different answer ends the count.
    platform.httpLayer.shared.tasks.back().completion(std::string("busy"), platform::Response{true, 503}, std::nullopt);
    platform.main.runUntilIdle();
    EXPECT_LT(fs::file_size(workDir() / "install.log"), 64u * 1024);
    EXPECT_FALSE(fs::exists(workDir() / "install.log.1"));
    const auto lines = testing_support::runLogLines(workDir() / "install.log");
    EXPECT_TRUE(testing_support::holdsInOrder(
        lines, {"manifest ended: no reply came: Could not connect to server", "status \"Waiting",
                "retry the same again " + std::to_string(attemptsInADay - 1) + " times, until 2001-09-10T01:46:35.000Z",
                "stage fetchManifest", "manifest request", "manifest reply 503"}))
        << lines.size();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stage fetchManifest"), 2);
}
