/*
 * Signs bundles, publishes them with publish-release and checks the image and latest.json that
 * appear in the downloads folder. The manifest goes through the installer's own acceptManifest,
 * and the image is then attached, verified and copied with the other tools, so the release is
 * tested from the side that uses it. Refused releases must leave an earlier one as it was.
 */
#include <gtest/gtest.h>

#include <set>

#include "manifest/acceptance.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/signing_fixture.h"
#include "tests/tools/volume.h"
#include "tools/tool_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;
using tools_test::run;
using tools_test::tool;

// A set, because directory_iterator gives names in no fixed order. It lists only the folder's
// direct entries and throws if the folder is missing.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class PublishReleaseTest : public tools_test::SigningTest {
protected:
    // A signed bundle whose image is over the installer's smallest size, or under it.
    fs::path signedBundle(const std::string& parent, std::size_t resourceBytes) {
        // Each parent gives a bundle of its own, so a large and a small one can exist in the same
        // test.
        const fs::path bundle = makeBundle(dir / parent);
        // Random bytes hardly compress, so the image stays about as large as the filler: 1,500,000
        // bytes end up over the limit of 1,000,000, and 1,000 stay well under it.
        writeFile(bundle / "Contents" / "Resources" / "filler", tools_test::randomBytes(resourceBytes));
        // Signing comes last, as a file added afterwards would not be covered by the signature.
        sign(bundle);
        return bundle;
    }

    tools_test::Outcome publish(const fs::path& bundle, const std::string& version,
                                std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--bundle", bundle, "--out", downloads, "--version", version};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return run(tool("publish-release"), arguments);
    }

    // No test creates this folder, so the first publish has to.
    const fs::path downloads = dir / "downloads";
    const tools_test::UnmountsWhenDone unmount{dir.path()};
};

TEST_F(PublishReleaseTest, PublishesAReleaseThatTheInstallerAcceptsAndInstalls) {
    const auto published = publish(signedBundle("big", 1500000), "2.5.0");
    ASSERT_EQ(published.status, 0) << published.output;
    // Compares the exact set of names, so a temporary file left behind fails the test.
    EXPECT_EQ(namesIn(downloads), (std::set<std::string>{"Tavrino-2.5.0.dmg", "latest.json"}));
    const fs::path image = downloads / "Tavrino-2.5.0.dmg";
    const std::string body = readFile(downloads / "latest.json");
    // Both processors must be offered the same image.
    for (const char* processor : {"arm64", "x86_64"}) {
        SCOPED_TRACE(processor);
        const auto entry = acceptManifest(platform::Response{true, 200}, body, processor);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->version, "2.5.0");
        EXPECT_EQ(entry->fileName, "Tavrino-2.5.0.dmg");
        EXPECT_EQ(entry->fileTotal, static_cast<std::int64_t>(fs::file_size(image)));
        EXPECT_EQ(entry->fileHash, tools::sha256HexOfFile(image));
    }

    // The installer's steps with the stand-ins: attach, check, copy, check the copy, detach.
    const fs::path mount = dir / "mount";
    fs::create_directory(mount);
    ASSERT_EQ(tools_test::attach(image, mount).status, 0);
    EXPECT_EQ(verify(mount / "Tavrino.app").status, 0);
    fs::create_directory(dir / "Applications");
    const fs::path installed = dir / "Applications" / "Tavrino.app";
    // The destination itself must not exist yet, only its parent folder: ditto refuses an existing
    // one.
    EXPECT_EQ(run(tool("ditto"), {mount / "Tavrino.app", installed}).status, 0);
    EXPECT_EQ(verify(installed).status, 0);
    EXPECT_EQ(tools_test::detach(mount).status, 0);
    EXPECT_TRUE(fs::is_empty(mount));
}

TEST_F(PublishReleaseTest, NamesTheImageWithTheGivenPrefix) {
    ASSERT_EQ(publish(signedBundle("big", 1500000), "3", {"--name-prefix", "Demo-"}).status, 0);
    // The name is the prefix, the version and ".dmg" joined: "Demo-" and "3" give "Demo-3.dmg".
    EXPECT_EQ(namesIn(downloads), (std::set<std::string>{"Demo-3.dmg", "latest.json"}));
}

TEST_F(PublishReleaseTest, PublishesNothingTheInstallerWouldRefuse) {
    const fs::path big = signedBundle("big", 1500000);
    // One good release first, so the refusals below have something they could damage.
    ASSERT_EQ(publish(big, "1.0").status, 0);
    const std::string earlier = readFile(downloads / "latest.json");
    const auto earlierNames = namesIn(downloads);

    const auto tooSmall = publish(signedBundle("small", 1000), "1.1");
    EXPECT_EQ(tooSmall.status, 1);
    EXPECT_NE(tooSmall.output.find("1,000,000 bytes"), std::string::npos) << tooSmall.output;
    // This bundle was just published, so the slash in the prefix is what gets refused.
    EXPECT_EQ(publish(big, "1.2", {"--name-prefix", "sub/"}).status, 1);
    fs::create_directory(dir / "NotABundle");
    EXPECT_EQ(publish(dir / "NotABundle", "1.3").status, 1);

    // The text is compared as well as the names, since a rewritten latest.json would keep its
    // name.
    EXPECT_EQ(readFile(downloads / "latest.json"), earlier);
    EXPECT_EQ(namesIn(downloads), earlierNames);
}

}  // namespace
