// Copies of Tavrino that run on the machine but are not the user's running copies: the installer
// neither asks about them nor asks them to quit. An alert would stop these offscreen runs for good.

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

struct NotOurs {
    const char* name;
    std::string bundleID;
    bool asAnotherUser;
};

void PrintTo(const NotOurs& copy, std::ostream* out) { *out << copy.name; }

class CopyNotOurs : public EndToEnd, public ::testing::WithParamInterface<NotOurs> {};

TEST_P(CopyNotOurs, IsLeftAloneAndTheInstallGoesOn) {
    std::vector<std::string> runAs;
    if (GetParam().asAnotherUser) {
        if (::getuid() != 0) GTEST_SKIP() << "starting a copy as another user needs root";
        fs::permissions(root.path(), fs::perms(0755));
        runAs = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const Release old = publish({.version = "1.0", .bundleID = GetParam().bundleID});
    installDirectly(old, systemApplications());
    auto copy = startDemo(systemApplications() / "Tavrino.app", runAs);
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));

    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    EXPECT_TRUE(copy->running()) << "the copy was asked to quit";
    const auto fromTheNewCopy = processesRunningFrom(systemApplications() / "Tavrino.app");
    EXPECT_TRUE(std::any_of(fromTheNewCopy.begin(), fromTheNewCopy.end(), [&](pid_t pid) { return pid != copy->pid(); }))
        << "the new copy was not opened";
}

INSTANTIATE_TEST_SUITE_P(
    Installer, CopyNotOurs,
    ::testing::Values(NotOurs{"AnotherUsersCopy", installerBundleID(), true},
                      // Any Tavrino running elsewhere on the machine has the identifier of the
                      // release build; the e2e build looks for its own.
                      NotOurs{"ACopyWithTheReleaseBuildsIdentifier", "local.quorvel.launcher", false}),
    [](const ::testing::TestParamInfo<NotOurs>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e
