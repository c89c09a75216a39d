#include <future>
#include <numeric>
#include <thread>

#include "app/ending.h"
#include "tests/unit/harness.h"

namespace {

// The launched installer as the process's one `installer`, which endRun ends.
class EndRunTest : public InstallerTest {
protected:
    EndRunTest() { ::installer.swap(installer); }
    ~EndRunTest() override { ::installer.swap(installer); }

    double slept() const {
        const auto sleeps = platform.main.sleeps();
        return std::accumulate(sleeps.begin(), sleeps.end(), 0.0);
    }
};

TEST_F(EndRunTest, EndsTheSessionAndKeepsAnyInstallationFromStartingAfterIt) {
    EXPECT_EQ(endRun(platform, 0), EXIT_SUCCESS);
    EXPECT_EQ(::installer->session, nullptr);
    EXPECT_EQ(slept(), 0) << "nothing was installing, yet the end waited";
    std::async(std::launch::async, [] {
        EXPECT_FALSE(::installer->installing.try_lock()) << "an installation could still start";
    }).get();
    ::installer->installing.unlock();
}

// An installation whose clean-up does not end is waited for a moment, on the platform's clock.
TEST_F(EndRunTest, WaitsForAnInstallationThatDoesNotEndAMomentOnly) {
    std::promise<void> holding;
    std::promise<void> release;
    std::thread install([&] {
        const std::lock_guard held(::installer->installing);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();

    EXPECT_EQ(endRun(platform, 3), 3);
    EXPECT_GE(slept(), 1);
    EXPECT_LE(slept(), 2);
    release.set_value();
    install.join();
}

}  // namespace
