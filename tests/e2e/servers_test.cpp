// The real installer and check-release against three real web servers, each started by the test on
// the e2e port with the test certificate: nginx, Apache and lighttpd (which talks HTTP/2 to the
// installer). Against each: a clean install, a download resumed after the server cut it, one
// resumed by the next run after the installer was killed, and check-release's verdict.

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

// Slow enough for a test to cut a download in its middle, quick enough for a run of seconds.
constexpr std::int64_t slowRate = 4'000'000;
constexpr std::int64_t largeFiller = 16 << 20;
constexpr std::int64_t cutAfter = 2'000'000;

class RealServer : public EndToEnd, public ::testing::WithParamInterface<WebServer::Kind> {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        // As root, Apache serves as nobody, who must be able to read the releases.
        fs::permissions(root.path(), fs::perms(0755));
    }

    // The release's folder as a maker publishes it, served as https://HOST/downloads/.
    std::unique_ptr<WebServer> serve(const Release& release, std::int64_t bytesPerSecond = 0) {
        const fs::path www = root / "www";
        fs::create_directories(www / "downloads");
        fs::create_hard_link(release.image, www / "downloads" / release.imageName);
        fs::copy_file(release.manifest, www / "downloads" / "latest.json");
        return std::make_unique<WebServer>(GetParam(), root / nameOf(GetParam()), www, bytesPerSecond);
    }

    fs::path partFile(const Release& release) const { return work / (release.imageName + ".part"); }

    // The image requests in the server's log once it holds at least count of them, or after 20 s.
    std::vector<Request> loggedImageRequests(const Server& server, const Release& release, std::size_t count) {
        std::vector<Request> seen;
        eventually([&] { return (seen = imageRequests(server.requests(), release)).size() >= count; }, 20s);
        return seen;
    }

    // The part file's size once the installer has stopped writing it.
    std::int64_t settledSize(const fs::path& part) {
        EXPECT_TRUE(settles([&] { return std::to_string(sizeOf(part)); }, 1000ms, 20s));
        return sizeOf(part);
    }
};

TEST_P(RealServer, CleanInstall) {
    const Release release = publish({.version = "2.0"});
    const auto server = serve(release);
    auto installer = startInstaller();
    expectInstalled(*installer, *server, release, systemApplications(), work);
    EXPECT_EQ(loggedImageRequests(*server, release, 1), std::vector<Request>{fullRequest(release)});
}

TEST_P(RealServer, ResumesWhereTheServerCutTheDownload) {
    const Release release = publish({.version = "2.0", .extraBytes = largeFiller});
    const auto server = serve(release, slowRate);
    auto installer = startInstaller();
    const fs::path part = partFile(release);
    ASSERT_TRUE(eventually([&] { return sizeOf(part) > cutAfter; }, 60s)) << "the download did not start";
    server->kill();
    // The installer asks again every 4 s: first while nothing listens, then of the new server.
    const std::int64_t kept = settledSize(part);
    ASSERT_LT(kept, release.size) << "the cut came after the download had ended";
    server->start();
    expectInstalled(*installer, *server, release, systemApplications(), work);
    EXPECT_EQ(loggedImageRequests(*server, release, 1), std::vector<Request>{rangeRequest(release, kept)});
}

TEST_P(RealServer, TheNextRunResumesTheDownloadOfAKilledRun) {
    const Release release = publish({.version = "2.0", .extraBytes = largeFiller});
    const auto server = serve(release, slowRate);
    const fs::path part = partFile(release);
    {
        auto killed = startInstaller();
        ASSERT_TRUE(eventually([&] { return sizeOf(part) > cutAfter; }, 60s)) << "the download did not start";
        killed->signal(SIGKILL);
        ASSERT_TRUE(killed->waitFor(10s));
    }
    const std::int64_t kept = sizeOf(part);
    ASSERT_LT(kept, release.size) << "the kill came after the download had ended";
    auto installer = startInstaller();
    expectInstalled(*installer, *server, release, systemApplications(), work);
    // The server logs the killed run's request once it notices the client is gone.
    std::vector<Request> seen = loggedImageRequests(*server, release, 2);
    std::sort(seen.begin(), seen.end(), [](const Request& a, const Request& b) { return a.range < b.range; });
    EXPECT_EQ(seen, (std::vector<Request>{fullRequest(release), rangeRequest(release, kept)}));
}

TEST_P(RealServer, CheckReleaseFindsNothingWrong) {
    const Release release = publish({.version = "2.0"});
    const auto server = serve(release);
    const fs::path output = root / "check-release.out";
    Child check({tool("check-release"), "https://127.0.0.1:" + std::to_string(serverPort()) + "/downloads/",
                 "--ca-file", (fs::path(E2E_CERTS) / "ca.pem").string(), "--tools", toolFolder().string(), "--team",
                 teamID()},
                {{"no_proxy", "127.0.0.1,localhost"}, {"TMPDIR", root.path().string()}}, output);
    const auto status = check.waitFor(120s);
    const std::string report = testing_support::readFile(output);
    ASSERT_TRUE(status) << report;
    EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status) << "\n" << report;
    std::istringstream lines(report);
    std::size_t checks = 0;
    for (std::string line; std::getline(lines, line); ++checks)
        EXPECT_TRUE(line.starts_with("ok ") || line.starts_with("summary: ")) << line;
    EXPECT_NE(report.find("summary: 11 ok, 0 warnings, 0 errors"), std::string::npos) << report;
    EXPECT_EQ(checks, 12u) << report;
    EXPECT_EQ(loggedImageRequests(*server, release, 2),
              (std::vector<Request>{fullRequest(release), rangeRequest(release, release.size / 2)}));
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServer,
                         ::testing::Values(WebServer::Kind::nginx, WebServer::Kind::apache2, WebServer::Kind::lighttpd),
                         [](const ::testing::TestParamInfo<WebServer::Kind>& param) { return nameOf(param.param); });

}  // namespace
}  // namespace e2e
