// How a run of the real installer begins and ends from outside its window: the command line it is
// started with, and the signals a logout, `kill` or Ctrl+C send.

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
    EXPECT_EQ(namesIn(work), std::vector<std::string>{part.filename().string()});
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
