#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/tools/signing_fixture.h"
#include "tools/tool_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;
using tools_test::requirementFor;
using tools_test::run;
using tools_test::tool;

class CodesignTest : public tools_test::SigningTest {
protected:
    // Built anew for each test, after the base class has set dir. Only the path is fixed: tests
    // with several cases delete the folder and build it again in the same place.
    const fs::path bundle = makeBundle(dir / "release");
};

TEST_F(CodesignTest, AcceptsTheBundleSignedByTheRequiredTeam) {
    sign(bundle);
    const auto verified = verify(bundle);
    EXPECT_EQ(verified.status, 0) << verified.output;

    // Signing again replaces the signature.
    writeFile(bundle / "Contents" / "Resources" / "data", "new data");
    sign(bundle);
    // The data file no longer matches the first seal, so this passes only if signing also made the
    // list of digests anew.
    EXPECT_EQ(verify(bundle).status, 0);
}

TEST_F(CodesignTest, RefusesWhatTheSignatureDoesNotCover) {
    const fs::path contents = bundle / "Contents";
    // Each step runs on a fresh, unsigned bundle, so it must sign for itself where a signature is
    // wanted.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"unsigned", [] {}},
        {"another team", [&] { sign(bundle, otherTeam); }},
        {"a foreign root", [&] { sign(bundle, team, "foreign"); }},
        {"signed by the trusted root itself", [&] { sign(bundle, "root"); }},
        {"a changed file",
         [&] {
             sign(bundle);
             // As long as the original "data", so the size stays the same and only the digest can
             // tell.
             writeFile(contents / "Resources" / "data", "dato");
         }},
        {"an added file",
         [&] {
             sign(bundle);
             // The file is empty, so it must be refused for being there and not for its content.
             writeFile(contents / "Resources" / "extra", "");
         }},
        {"an added folder",
         [&] {
             sign(bundle);
             fs::create_directory(contents / "Plugins");
         }},
        {"a file added beside the seal",
         [&] {
             sign(bundle);
             // The signature's own folder gets no exception: a file there that does not belong to
             // the signature is refused too.
             writeFile(contents / "_CodeSignature" / "CodeResources", "");
         }},
        {"a removed file",
         [&] {
             sign(bundle);
             fs::remove(contents / "Info.plist");
         }},
        {"a changed mode",
         [&] {
             sign(bundle);
             // Takes away the right to execute; the content stays as sealed.
             fs::permissions(contents / "MacOS" / "Tavrino", fs::perms(0644));
         }},
        {"a write bit taken away",
         [&] {
             sign(bundle);
             fs::permissions(contents / "Info.plist", fs::perms::owner_write, fs::perm_options::remove);
         }},
        {"a changed link",
         [&] {
             sign(bundle);
             fs::remove(contents / "Resources" / "current");
             // The new target, Contents, is still inside the bundle, so the refusal must come from
             // the change and not from where the link leads.
             fs::create_symlink("..", contents / "Resources" / "current");
         }},
        {"a file turned into a link",
         [&] {
             sign(bundle);
             fs::remove(contents / "Resources" / "data");
             fs::create_symlink("../Info.plist", contents / "Resources" / "data");
         }},
        {"a seal edited to match a change",
         [&] {
             sign(bundle);
             const fs::path seal = contents / "_CodeSignature" / "CodeSeal";
             std::string text = readFile(seal);
             // A SHA-256 digest is 64 hex digits, so one replaces the other without moving
             // anything. List and files then agree, and only the signature over the seal shows the
             // edit. If the digest were not found, replace would throw.
             text.replace(text.find(tools::sha256Hex("data")), 64, tools::sha256Hex("dato"));
             writeFile(seal, text);
             writeFile(contents / "Resources" / "data", "dato");
         }},
        {"a damaged signature",
         [&] {
             sign(bundle);
             const fs::path signature = contents / "_CodeSignature" / "CodeSeal.p7s";
             std::string bytes = readFile(signature);
             // Flips one bit in the middle and keeps the length.
             bytes[bytes.size() / 2] ^= 0x01;
             writeFile(signature, bytes);
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Without this, the changes of earlier cases would stay in the bundle and could cause the
        // refusal in place of the one under test.
        fs::remove_all(bundle);
        makeBundle(dir / "release");
        change();
        const auto verified = verify(bundle);
        EXPECT_EQ(verified.status, 1) << verified.output;
    }
}

// The seal's list is compared with the bundle's before any file is read: an unsealed file that
// would take hours to hash (a sparse one of 8 TiB) is refused at once. The CPU limit only makes a
// codesign that reads it fail instead of running for hours.
TEST_F(CodesignTest, RefusesAnUnsealedItemBeforeReadingAnyFile) {
    sign(bundle);
    const fs::path huge = bundle / "Contents" / "Resources" / "huge";
    writeFile(huge, "");
    // 8 << 40 is 8 TiB. The shift needs the wide type, and growing an empty file this way takes
    // almost no disk space.
    fs::resize_file(huge, std::uintmax_t{8} << 40);
    const auto verified =
        run("/usr/bin/prlimit", {"--cpu=60", "--", codesign, "--verify", "--deep", "--strict", "-R", requirementFor(team),
                                 bundle});
    EXPECT_EQ(verified.status, 1) << verified.output;
    // The message matters as much as the status: it shows that the comparison of the lists refused
    // the bundle.
    EXPECT_NE(verified.output.find("an item was added: Contents/Resources/huge"), std::string::npos) << verified.output;
}

// As --strict does: a link that leads out of the bundle, or a bundle reached through a link, could
// make a signed bundle vouch for files it does not hold, such as an installed copy's.
TEST_F(CodesignTest, RefusesLinksThatLeadOutOfTheBundle) {
    const fs::path resources = bundle / "Contents" / "Resources";
    const fs::path installed = makeBundle(dir / "installed");
    sign(installed);
    // Each step returns the path to verify, since the last two cases check something other than
    // the bundle.
    const std::vector<std::pair<const char*, std::function<fs::path()>>> cases = {
        {"an absolute target elsewhere",
         [&] {
             fs::create_symlink("/etc/passwd", resources / "passwd");
             return bundle;
         }},
        {"an absolute target inside the bundle itself",
         [&] {
             fs::create_symlink(bundle / "Contents" / "Info.plist", resources / "info");
             return bundle;
         }},
        {"a relative target that climbs out",
         [&] {
             fs::create_symlink("../../../installed/Tavrino.app", resources / "up");
             return bundle;
         }},
        {"a relative target that climbs out and back in",
         [&] {
             fs::create_symlink("../../../release/Tavrino.app/Contents", resources / "round");
             return bundle;
         }},
        {"a target that climbs out through another link",
         [&] {
             // Read as plain text this ends at the bundle itself: "current/.." cancels out, and
             // two more steps lead up from Resources. Only following the link shows that it climbs
             // further.
             fs::create_symlink("current/../../..", resources / "through");
             return bundle;
         }},
        {"a bundle that is a link to a signed bundle",
         [&] {
             fs::create_symlink(installed, dir / "Linked.app");
             return dir / "Linked.app";
         }},
        {"a bundle whose Contents is a link to a signed bundle's",
         [&] {
             fs::create_directory(dir / "Borrowed.app");
             fs::create_symlink(installed / "Contents", dir / "Borrowed.app" / "Contents");
             return dir / "Borrowed.app";
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(bundle);
        // remove_all deletes a link and not what it points to, so the installed bundle keeps its
        // files and signature for the next case.
        fs::remove_all(dir / "Linked.app");
        fs::remove_all(dir / "Borrowed.app");
        makeBundle(dir / "release");
        const fs::path checked = make();
        // Signed with the link in place, so the link is sealed and only its target can be the
        // reason. The other two paths rely on the installed bundle's signature and must not be
        // signed here.
        if (checked == bundle) sign(bundle);
        const auto verified = verify(checked);
        EXPECT_EQ(verified.status, 1) << verified.output;
        EXPECT_NE(verified.output.find("link"), std::string::npos) << verified.output;
    }

    // Links that stay inside, however they get there, are fine.
    fs::remove_all(bundle);
    makeBundle(dir / "release");
    fs::create_symlink("../Info.plist", resources / "info");
    fs::create_symlink("../../Contents/MacOS/Tavrino", resources / "program");
    fs::create_symlink("current/../MacOS", resources / "programs");
    // The target need not exist; it only must not lead outside.
    fs::create_symlink("not/there/yet", resources / "dangling");
    sign(bundle);
    const auto verified = verify(bundle);
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(CodesignTest, RefusesAnyOtherRequirement) {
    sign(bundle);
    const std::string valid = requirementFor(team);
    // The requirement must match to the character: one missing or added at either end is refused,
    // as are a team in lower case, one of nine characters and one whose quotes would let in a
    // second team.
    const std::vector<std::string> requirements = {
             std::string(),
             valid.substr(1),
             valid.substr(0, valid.size() - 1),
             valid + " ",
             valid + " or true",
             " " + valid,
             requirementFor("teamaaaaa1"),
             requirementFor("TEAMAAAAA"),
             requirementFor("TEAMAAAAA1\" or \"TEAMBBBBB2"),
             "=anchor apple generic and certificate leaf[subject.OU] = \"TEAMAAAAA1\"",
    };
    for (const std::string& requirement : requirements) {
        SCOPED_TRACE(requirement);
        const auto verified = run(codesign, {"--verify", "--deep", "--strict", "-R", requirement, bundle});
        // The bundle is validly signed, so only the requirement can be at fault, and 2 sets that
        // apart from the 1 of a refused bundle.
        EXPECT_EQ(verified.status, 2) << verified.output;
        EXPECT_NE(verified.output.find("usage:"), std::string::npos);
    }
}

TEST_F(CodesignTest, WithoutATrustedRootNothingIsAccepted) {
    sign(bundle);
    // Removed after signing, so the signature is as good as in the accepted case and only the root
    // to compare it with is gone.
    fs::remove(dir / "bin" / "codesign-root.pem");
    EXPECT_EQ(verify(bundle).status, 1);
}

}  // namespace
