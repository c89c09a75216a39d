// The real installer against servers whose answers disagree with the request or with the manifest:
// a 206 from another byte than the one asked for, and a "size" one byte off the image served.
// The part file only ever holds the image's first bytes, and no answer keeps it downloading for ever.

#include <functional>

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

enum class Ending { installed, restsOnScreen };

struct LyingCase {
    const char* name;
    std::int64_t sizeChange;  // added to the manifest's "size"
    json replies;             // the image's replies in turn, each with the image as its body
    Ending ending;
    std::function<std::vector<Request>(const Release&)> imageRequests;
};

void PrintTo(const LyingCase& lying, std::ostream* out) { *out << lying.name; }

class LyingServer : public EndToEnd, public ::testing::WithParamInterface<LyingCase> {
protected:
    // The manifest with "size" changed by change for both processors.
    static void changeSize(const Release& release, std::int64_t change) {
        json manifest = json::parse(testing_support::readFile(release.manifest));
        for (auto& [processor, entry] : manifest["files"].items()) entry["size"] = release.size + change;
        testing_support::writeFile(release.manifest, manifest.dump(2));
    }
};

TEST_P(LyingServer, NeverSplicesTheImageNorFetchesItForEver) {
    const LyingCase& lying = GetParam();
    const Release release = publish({.version = "2.0"});
    ASSERT_GT(release.size, 900000) << "every cut below must fall inside the image";
    changeSize(release, lying.sizeChange);
    json replies = json::array();
    for (const auto& reply : lying.replies) replies.push_back(image(release, reply));
    FixtureServer server(root / "server", routes(release, replies));
    auto installer = startInstaller();
    if (lying.ending == Ending::installed) {
        expectInstalled(*installer, server, release, systemApplications(), work);
    } else {
        expectRestsOnScreen(*installer, server);
        EXPECT_EQ(namesIn(work), std::vector<std::string>{logName});
        EXPECT_EQ(namesIn(systemApplications()), std::vector<std::string>{});
    }
    EXPECT_EQ(imageRequests(server.requests(), release), lying.imageRequests(release));
}

INSTANTIATE_TEST_SUITE_P(
    Installer, LyingServer,
    ::testing::Values(
        // Appended at the end of the bytes held, either would have ended in two damaged downloads.
        LyingCase{"A206FromByteZeroToAResumeTakesThePartFileOver",
                  0,
                  json::array({{{"cut_after", 700000}}, {{"range_from", 0}}}),
                  Ending::installed,
                  [](const Release& r) {
                      return std::vector<Request>{fullRequest(r), rangeRequest(r, 700000)};
                  }},
        LyingCase{"A206FromAnotherByteOnEveryResumeStartsOverFromZero",
                  0,
                  json::array({{{"cut_after", 700000}}, {{"range_from", 350000}}, {{"cut_after", 900000}},
                               {{"range_from", 450000}}, json::object()}),
                  Ending::installed,
                  [](const Release& r) {
                      return std::vector<Request>{fullRequest(r), rangeRequest(r, 700000), fullRequest(r),
                                                  rangeRequest(r, 900000), fullRequest(r)};
                  }},
        // The server says the image is complete short of "size": downloaded once more, then given up.
        LyingCase{"SizeOneMoreThanTheImageEndsAfterOneMoreDownload",
                  1,
                  json::array({json::object()}),
                  Ending::restsOnScreen,
                  [](const Release& r) {
                      return std::vector<Request>{fullRequest(r), fullRequest(r)};
                  }},
        // Without a length or ranges, the same whole body in answer to the resume says as much.
        LyingCase{"SizeOneMoreThanAChunkedImageThatIgnoresRangeEndsAfterOneMoreDownload",
                  1,
                  json::array({{{"chunked", true}, {"range", "ignore"}}}),
                  Ending::restsOnScreen,
                  [](const Release& r) {
                      return std::vector<Request>{fullRequest(r), rangeRequest(r, r.size), fullRequest(r),
                                                  rangeRequest(r, r.size)};
                  }},
        // One byte past "size" ends the transfer; what arrived is the image, and its digest decides.
        LyingCase{"SizeOneLessThanTheImageIsInstalledAsItsDigestMatches",
                  -1,
                  json::array({json::object()}),
                  Ending::installed,
                  [](const Release& r) { return std::vector<Request>{fullRequest(r)}; }}),
    [](const ::testing::TestParamInfo<LyingCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e
