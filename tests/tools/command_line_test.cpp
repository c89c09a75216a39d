/*
 * Runs hdiutil, codesign and ditto with argument lists that come close to the accepted ones and
 * checks that each run is refused as a usage error. One table holds the cases, and a single loop
 * runs them all against the same folder, so anything left in the mount folder by one case also
 * fails the later ones.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;
using tools_test::run;
using tools_test::tool;

// Each stand-in takes only the installer's command line; anything else is a usage error that
// touches nothing.
TEST(StandInCommandLines, AnyOtherCommandLineIsAUsageError) {
    const TempDir dir;
    const std::string image = dir / "image.dmg";
    const std::string mount = dir / "mount";
    const std::string bundle = dir / "Tavrino.app";
    writeFile(image, "not an image");
    // The mount folder and the bundle both exist, so a refusal can't be put down to one of these
    // paths missing.
    fs::create_directory(mount);
    fs::create_directory(bundle);
    const std::string requirement = "=anchor apple generic";
    // Cases leave out, swap, misspell or add an argument. Order counts too: "-readonly -nobrowse"
    // is refused although both flags are accepted the other way round.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"hdiutil", {}},
        {"hdiutil", {"attach"}},
        {"hdiutil", {"attach", image, "-nobrowse", "-readonly", "-noautoopen", "-mountpoint"}},
        {"hdiutil", {"attach", image, "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mount}},
        {"hdiutil", {"attach", image, "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, "-quiet"}},
        {"hdiutil", {"attach", "-mountpoint", mount, image}},
        {"hdiutil", {"detach", mount}},
        {"hdiutil", {"detach", mount, "-force", "-quiet"}},
        {"hdiutil", {"eject", mount, "-force"}},
        {"codesign", {}},
        {"codesign", {"--verify", bundle}},
        {"codesign", {"--verify", "--deep", "--strict", "-R", requirement}},
        {"codesign", {"--verify", "--strict", "--deep", "-R", requirement, bundle}},
        {"codesign", {"--verify", "--deep", "--strict", "-r", requirement, bundle}},
        {"codesign", {"--verify", "--deep", "--strict", "-R", requirement, bundle, bundle}},
        {"ditto", {}},
        {"ditto", {bundle}},
        {"ditto", {"-V", bundle, dir / "copy.app"}},
        {"ditto", {bundle, dir / "copy.app", dir / "more.app"}},
    };
    for (const auto& [program, arguments] : cases) {
        // Rebuilds the command line for the failure message, for example "hdiutil attach".
        std::string line = program;
        for (const auto& argument : arguments) line += " " + argument;
        SCOPED_TRACE(line);
        const auto outcome = run(tool(program), arguments);
        // Status 2 sets a usage error apart from status 1, which the tools give when the arguments
        // are in order but the work fails.
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.output.find("usage: "), std::string::npos) << outcome.output;
        EXPECT_TRUE(fs::is_empty(mount));
        EXPECT_FALSE(fs::exists(dir / "copy.app"));
    }
}

}  // namespace
