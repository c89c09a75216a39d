// The real installer against replies that are not the image: a sign-in page in place of a range, a
// server that compresses every range, a head that never ends, and a busy server that says when to
// come back. None of them costs the bytes held or the run.

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

// What a company proxy or a CDN sends in place of the image, with a certificate the installer trusts.
const json signInPage = {{"status", 200},
                         {"body", "<html><body>Sign in to continue</body></html>"},
                         {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}};

constexpr std::int64_t cut = 700000;

struct ReplyCase {
    const char* name;
    json replies;  // the image's replies in turn; those without a body of their own get the image
    std::function<std::vector<Request>(const Release&)> imageRequests;
};

void PrintTo(const ReplyCase& reply, std::ostream* out) { *out << reply.name; }

class NotTheImage : public EndToEnd, public ::testing::WithParamInterface<ReplyCase> {};

// Each request is of the bytes still missing: one image's bytes cross the wire, plus what was not it.
TEST_P(NotTheImage, CostsNothingOfTheDownloadAndTheRunInstalls) {
    const ReplyCase& reply = GetParam();
    const Release release = publish({.version = "2.0"});
    ASSERT_GT(release.size, cut);
    json replies = json::array();
    for (const auto& each : reply.replies) replies.push_back(each.contains("body") ? each : image(release, each));
    FixtureServer server(root / "server", routes(release, replies));
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    EXPECT_EQ(imageRequests(server.requests(), release), reply.imageRequests(release));
}

INSTANTIATE_TEST_SUITE_P(
    Installer, NotTheImage,
    ::testing::Values(
        ReplyCase{"ASignInPageOnAResumeKeepsTheBytesHeld",
                  json::array({{{"cut_after", cut}}, signInPage, json::object()}),
                  [](const Release& r) {
                      return std::vector<Request>{fullRequest(r), rangeRequest(r, cut), rangeRequest(r, cut)};
                  }},
        ReplyCase{"TwoSignInPagesInARowAreNoDamagedDownload",
                  json::array({{{"cut_after", cut}}, signInPage, signInPage, json::object()}),
                  [](const Release& r) {
                      return std::vector<Request>{fullRequest(r), rangeRequest(r, cut), rangeRequest(r, cut),
                                                  rangeRequest(r, cut)};
                  }},
        // Offsets counted in compressed bytes cannot continue the part file: the whole image is
        // fetched instead, which the installer decodes.
        ReplyCase{"EveryRangeCompressedStartsOverFromZero",
                  json::array({{{"cut_after", cut}}, {{"compress", "gzip"}}}),
                  [](const Release& r) {
                      return std::vector<Request>{fullRequest(r), rangeRequest(r, cut), fullRequest(r)};
                  }}),
    [](const ::testing::TestParamInfo<ReplyCase>& param) { return std::string(param.param.name); });

// Each header line would reset the idle timer: the head is bounded as a whole, 30 s from the request.
TEST_F(EndToEnd, AHeadThatTricklesInEndsTheAttemptWithinItsBound) {
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server",
                         routes(release, json::array({image(release, {{"cut_after", cut}}),
                                                      image(release, {{"head_trickle", 0.5}}), image(release)})));
    auto installer = startInstaller();
    // Nothing changes on disk while the head trickles: the next attempt is waited for first.
    ASSERT_TRUE(eventually([&] { return imageRequests(server.requests(), release).size() >= 3; }, 60s));
    expectInstalled(*installer, server, release, systemApplications(), work);
    const auto requests = server.requests();
    ASSERT_EQ(imageRequests(requests, release),
              (std::vector<Request>{fullRequest(release), rangeRequest(release, cut), rangeRequest(release, cut)}));
    const auto arrivals = server.arrivals();
    // The manifest came first; the trickled attempt is the third request, the next one the fourth.
    EXPECT_LT(arrivals.at(3) - arrivals.at(2), 35.0);
    EXPECT_GE(arrivals.at(3) - arrivals.at(2), 30.0);
    EXPECT_NE(testing_support::readFile(work / logName).find("timed out: no whole reply head within 30 s"),
              std::string::npos);
}

// A busy server that says when to come back is not asked before then: neither for the manifest nor
// for the image.
TEST_F(EndToEnd, ABusyServerIsAskedAgainOnlyAfterTheTimeItGives) {
    const Release release = publish({.version = "2.0"});
    json script = routes(release, json::array({{{"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", "8"}}}},
                                               image(release)}));
    script["/downloads/latest.json"] = json::array(
        {{{"status", 429}, {"body", "busy"}, {"headers", {{"Retry-After", "7"}}}}, {{"body_file", release.manifest.string()}}});
    FixtureServer server(root / "server", script);
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    const auto requests = server.requests();
    ASSERT_EQ(requests, (std::vector<Request>{manifestRequest, manifestRequest, fullRequest(release),
                                              fullRequest(release)}));
    const auto arrivals = server.arrivals();
    EXPECT_GE(arrivals.at(1) - arrivals.at(0), 7.0) << "the usual 5 s is not what the server asked for";
    EXPECT_LT(arrivals.at(1) - arrivals.at(0), 9.0);
    EXPECT_GE(arrivals.at(3) - arrivals.at(2), 8.0) << "the usual 4 s is not what the server asked for";
    EXPECT_LT(arrivals.at(3) - arrivals.at(2), 10.0);
}

}  // namespace
}  // namespace e2e
