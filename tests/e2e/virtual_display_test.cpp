// The harness's own display: windows of the programs under test come and go while it looks.

#include "tests/e2e/virtual_display.h"

// gtest before Xlib, whose macros (Bool, None) break gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

// A program that quits while the harness walks the windows (a running copy asked to quit, the
// installer at its end) takes its windows with it between the listing and the questions about each.
// The walk passes over them: Xlib's default answer to such an error ends the whole test program and
// leaves its servers behind for the tests after it.
TEST(VirtualDisplay, PassesOverWindowsThatCloseWhileItLooks) {
    testing_support::TempDir root;
    VirtualDisplay display(root / "display");
    const pid_t churn = ::fork();
    ASSERT_GE(churn, 0);
    if (churn == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        Display* other = XOpenDisplay(display.name().c_str());
        if (!other) ::_exit(1);
        for (;;) {
            Window windows[16];
            for (Window& window : windows) {
                window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
                XMapWindow(other, window);
            }
            XSync(other, False);
            for (const Window window : windows) XDestroyWindow(other, window);
            XSync(other, False);
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        display.windowOwners();
        display.awaitAlert(std::chrono::milliseconds(0));
    }
    ::kill(churn, SIGKILL);
    int status = 0;
    ::waitpid(churn, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the other client could not open the display";
}

}  // namespace
}  // namespace e2e
