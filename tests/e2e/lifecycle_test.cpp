// How a run of the real installer begins from outside its window: the command line it is started
// with.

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

}  // namespace
}  // namespace e2e
