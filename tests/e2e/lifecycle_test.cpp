// How a run of the real installer begins and ends from outside its window: the command line and the
// environment it is started with, and the signals a logout, `kill` or Ctrl+C send.

#include <cstring>
#include <sstream>

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

// The toolkit is never given the command line: -platform would abort the start, -reverse would
// mirror the window.
TEST_F(EndToEnd, ToolkitOptionsOnTheCommandLineChangeNothing) {
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    arguments = {"-platform", "bogus", "-reverse"};
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    EXPECT_EQ(server.requests(), (std::vector<Request>{manifestRequest, fullRequest(release)}));
}

// The environment of a running process, one "NAME=value" each.
std::vector<std::string> environmentOf(pid_t pid) {
    std::vector<std::string> variables;
    std::istringstream entries(testing_support::readFile("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(entries, entry, '\0');) variables.push_back(entry);
    return variables;
}

// Where the session names no runtime folder, the toolkit would make one in the temporary folder;
// nothing is made outside the working directory, and the programs started get no new variable. The
// first run's release is refused, so that nothing but the installer runs; the second one opens the
// new copy, whose environment shows what the installer passes on (the tools get the same).
TEST_F(EndToEnd, WithoutARuntimeFolderNothingIsMadeElsewhereNorPassedOn) {
    const fs::path temporary = root / "tmp";
    fs::create_directories(temporary);
    const Environment noRuntimeFolder = {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", temporary.string()}};
    {
        const Release refused = publish({.version = "1.0", .team = "ZZOTHER999"});
        FixtureServer server(root / "server-1.0", routes(refused, json::array({image(refused)})));
        auto installer = startInstaller(noRuntimeFolder);
        expectRestsOnScreen(*installer, server);
        EXPECT_EQ(namesIn(temporary), std::vector<std::string>{});
        EXPECT_EQ(namesIn(work), std::vector<std::string>{logName});
    }
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server-2.0", routes(release, json::array({image(release)})));
    auto installer = startInstaller(noRuntimeFolder);
    expectInstalled(*installer, server, release, systemApplications(), work);
    const auto opened = processesRunningFrom(systemApplications() / "Tavrino.app");
    ASSERT_FALSE(opened.empty());
    for (const std::string& variable : environmentOf(opened.front()))
        EXPECT_FALSE(variable.starts_with("XDG_RUNTIME_DIR=")) << "passed on to the opened application";
}

// A home folder that is empty or relative is not used, and the password database's is then taken;
// nobody's there is one that cannot be made, so the run ends, with nothing written relative to the
// folder it was started in.
TEST_F(EndToEnd, AHomeThatIsNotAnAbsoluteFolderIsNotUsed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the installer as nobody";
    const Release release = publish({.version = "2.0"});
    const fs::path startedIn = root / "started-in";
    fs::create_directories(startedIn);
    fs::permissions(root.path(), fs::perms(0755));
    fs::permissions(startedIn, fs::perms::all);
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                "--chdir=" + startedIn.string()};
    for (const char* notAbsolute : {"", "relative/home"}) {
        SCOPED_TRACE(std::string("HOME=\"") + notAbsolute + "\"");
        FixtureServer server(root / ("server" + std::to_string(std::strlen(notAbsolute))),
                             routes(release, json::array({image(release)})));
        auto installer = startInstaller({{"HOME", notAbsolute}, {"XDG_RUNTIME_DIR", std::nullopt}});
        expectRestsOnScreen(*installer, server);
        EXPECT_EQ(server.requests(), std::vector<Request>{manifestRequest}) << "a download was started";
        EXPECT_EQ(namesIn(startedIn), std::vector<std::string>{});
    }
}

struct Ending {
    const char* name;
    int signal;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class EndedBySignal : public EndToEnd, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndedBySignal, MidDownloadEndsInOrderAndTheNextRunResumesWithTheExactRange) {
    const Release release = publish({.version = "2.0"});
    constexpr std::int64_t held = 700000;
    ASSERT_GT(release.size, held) << "the stall must fall inside the image";
    // The first reply stalls after `held` bytes, so the signal comes mid-download at a known size.
    FixtureServer server(root / "server",
                         routes(release, json::array({image(release, {{"stall_after", held}}), image(release)})));
    const fs::path part = work / (release.imageName + ".part");

    auto installer = startInstaller();
    ASSERT_TRUE(eventually([&] { return sizeOf(part) == held; }, 60s)) << "the download did not get to the stall";
    installer->signal(GetParam().signal);
    const auto status = installer->waitFor(1s);
    ASSERT_TRUE(status) << "the installer still ran a second after the signal";
    EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{part.filename().string(), logName}));
    EXPECT_TRUE(testing_support::readFile(part) == testing_support::readFile(release.image).substr(0, held))
        << "the part file is not the image's first " << held << " bytes";

    auto next = startInstaller();
    expectInstalled(*next, server, release, systemApplications(), work);
    EXPECT_EQ(imageRequests(server.requests(), release),
              (std::vector<Request>{fullRequest(release), rangeRequest(release, held)}));
}

INSTANTIATE_TEST_SUITE_P(Installer, EndedBySignal,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                           Ending{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<Ending>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e
