/*
 * Prepares signing identities, a copy of codesign and small bundles, and runs the tools on them as
 * separate processes. The constructor has to succeed first, because sign reads the key files it
 * makes and verify runs the copy it places. A bundle from makeBundle is then signed and verified,
 * and all of it lies in the fixture's temporary folder.
 */
#include "tests/tools/signing_fixture.h"

namespace tools_test {

namespace fs = std::filesystem;
using testing_support::writeFile;

std::string requirementFor(const std::string& team) {
    return "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
           team + "\"";
}

SigningTest::SigningTest() {
    for (const auto& [folder, identity] :
         {std::pair{"ids", team}, std::pair{"ids", otherTeam}, std::pair{"foreign", team}}) {
        // The identity in foreign has the same team as the first one in ids, so a check of the
        // team alone cannot tell them apart; only the root differs.
        const auto made = run(tool("make-signing-identity"), {"--out", dir / folder, "--team", identity});
        EXPECT_EQ(made.status, 0) << made.output;
    }
    fs::create_directory(dir / "bin");
    // copy_file does not create missing folders, so bin has to be made before this.
    fs::copy_file(tool("codesign"), codesign);
    fs::copy_file(dir / "ids" / "root.pem", dir / "bin" / "codesign-root.pem");
}

void SigningTest::sign(const fs::path& bundle, const std::string& signer, const std::string& folder) {
    const auto signedBundle = run(tool("sign-bundle"), {"--key", dir / folder / (signer + "-key.pem"), "--cert",
                                                        dir / folder / (signer + ".pem"), bundle});
    ASSERT_EQ(signedBundle.status, 0) << signedBundle.output;
}

Outcome SigningTest::verify(const fs::path& bundle, const std::string& requiredTeam) {
    return run(codesign, {"--verify", "--deep", "--strict", "-R", requirementFor(requiredTeam), bundle});
}

fs::path SigningTest::makeBundle(const fs::path& parent) {
    const fs::path bundle = parent / "Tavrino.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(bundle / "Contents" / "Resources");
    writeFile(bundle / "Contents" / "Info.plist", "<plist/>");
    writeFile(bundle / "Contents" / "MacOS" / "Tavrino", "program");
    fs::permissions(bundle / "Contents" / "MacOS" / "Tavrino", fs::perms(0755));
    writeFile(bundle / "Contents" / "Resources" / "data", "data");
    // The link points at its own folder, so a walk that followed it would keep coming back to the
    // same items.
    fs::create_symlink(".", bundle / "Contents" / "Resources" / "current");
    return bundle;
}

}  // namespace tools_test
