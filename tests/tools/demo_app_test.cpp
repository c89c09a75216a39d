/*
 * Builds a demo bundle with make-demo-bundle in a temporary folder, then checks its contents or
 * starts the program inside it and sends it SIGTERM. The fixture sets the environment first,
 * because the programs started later inherit it. Both signal tests wait for the program to set up
 * its signal handling before they send anything.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_process.h"
#include "tools/info_plist.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using tools_test::run;
using tools_test::tool;

class DemoAppTest : public testing::Test {
protected:
    DemoAppTest() {
        fs::create_directory(dir / "runtime");
        // Mode 0700, as the XDG rules require of a runtime folder: its owner alone may have
        // access.
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        // Qt's offscreen platform lets the program run on a machine without a display. The last
        // argument, 1, replaces a value that is already set.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    }

    // Uses EXPECT, since ASSERT can't be used in a function that returns a value. A failed build
    // is therefore reported, but the path is still returned.
    fs::path makeBundle(const std::string& version, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--out", dir / "release", "--version", version};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const auto made = run(tool("make-demo-bundle"), arguments);
        EXPECT_EQ(made.status, 0) << made.output;
        return dir / "release" / "Tavrino.app";
    }

    TempDir dir;
};

TEST_F(DemoAppTest, BundleHasTheLayoutTheInstallerReads) {
    const fs::path contents = makeBundle("3.1") / "Contents";
    const auto info = tools::plist::read(contents / "Info.plist");
    ASSERT_TRUE(info);
    // The whole map is compared, so an extra key fails as well: DemoIgnoresQuit must be absent
    // when --ignore-quit was not given.
    const std::map<std::string, tools::plist::Value> expected = {
        {"CFBundleIdentifier", std::string("local.quorvel.launcher")},
        {"CFBundleExecutable", std::string("Tavrino")},
        {"CFBundleName", std::string("Tavrino")},
        {"CFBundlePackageType", std::string("APPL")},
        {"CFBundleShortVersionString", std::string("3.1")},
    };
    EXPECT_EQ(*info, expected);
    EXPECT_EQ(readFile(contents / "MacOS" / "Tavrino"), readFile(tool("tavrino-demo")));
    EXPECT_NE(fs::status(contents / "MacOS" / "Tavrino").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_GT(fs::file_size(contents / "Resources" / "filler.bin"), 1000000u);
    // Reads the text of the link without following it.
    EXPECT_EQ(fs::read_symlink(contents / "Resources" / "current"), ".");

    // An existing bundle is never overwritten.
    EXPECT_EQ(run(tool("make-demo-bundle"), {"--out", dir / "release", "--version", "3.2"}).status, 1);
}

TEST_F(DemoAppTest, QuitsOnTheOrdinaryQuitRequest) {
    tools_test::Child app(makeBundle("3.1") / "Contents" / "MacOS" / "Tavrino");
    // Sent too early, SIGTERM would meet the default action and end the program before its own
    // handling was in place.
    ASSERT_TRUE(app.waitForSignalDisposition(SIGTERM, false));
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(), 0);
}

TEST_F(DemoAppTest, IgnoresTheQuitRequestWhenItsBundleSaysSo) {
    const fs::path bundle = makeBundle("3.1", {"--ignore-quit"});
    const auto info = tools::plist::read(bundle / "Contents" / "Info.plist");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("DemoIgnoresQuit"), tools::plist::Value(true));

    tools_test::Child app(bundle / "Contents" / "MacOS" / "Tavrino");
    // The wait matters here too: until the program ignores SIGTERM, the signal would kill it and
    // the last check would fail.
    ASSERT_TRUE(app.waitForSignalDisposition(SIGTERM, true));
    // An ignored signal is discarded when it is sent, so the program is still there afterwards.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_TRUE(app.running());
}

}  // namespace
