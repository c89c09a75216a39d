#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stop_token>

#include "platform/files.h"
#include "tests/support/lock_holder.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace {

namespace files = platform::files;
namespace fs = std::filesystem;
using State = files::WritersLock::State;
using testing_support::AsOrdinaryUser;
using testing_support::LockHolder;
using testing_support::TempDir;

constexpr uid_t nobody = 65534;

// Time that passes only when the lock sleeps; each sleep runs the test's hook first.
class SteppingClock final : public platform::Clock {
public:
    double now() const override { return now_; }
    void sleep(double seconds) override {
        ++sleeps;
        if (onSleep) onSleep(sleeps);
        now_ += seconds;
    }

    int sleeps = 0;
    std::function<void(int)> onSleep;

private:
    double now_ = 1000;
};

// The state of a lock taken on folder in a child process, which never waits.
State stateInAChild(const fs::path& folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        SteppingClock clock;
        ::_exit(static_cast<int>(files::WritersLock(folder, clock, 0, {}, {}).state()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<State>(WEXITSTATUS(status)) : State::unavailable;
}

class WritersLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!AsOrdinaryUser::runningAsRoot()) GTEST_SKIP() << "needs root to hold the folder as another user";
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directory(folder);
    }

    State lock(double patience) {
        return files::WritersLock(folder, clock, patience, stop.get_token(), [&] { ++waits; }).state();
    }

    TempDir dir;
    const fs::path folder = dir / "Applications";
    SteppingClock clock;
    std::stop_source stop;
    int waits = 0;
};

struct Holding {
    const char* name;
    mode_t folderMode;
    uid_t holder;
    bool waitedFor;
};

class HeldByAnother : public WritersLockTest, public ::testing::WithParamInterface<Holding> {};

// Only a holder that may make entries in the folder (write and search it) is waited for, and then
// only for as long as patience; anyone else holding every kind of lock on the folder changes
// nothing.
TEST_P(HeldByAnother, OnlyAWriterIsWaitedForAndOnlyForAWhile) {
    fs::permissions(folder, fs::perms(GetParam().folderMode));
    const LockHolder holder(folder, GetParam().holder);
    ASSERT_TRUE(holder.ok());
    if (GetParam().waitedFor) {
        EXPECT_EQ(lock(5), State::heldElsewhere);
        EXPECT_EQ(waits, 1);
        EXPECT_GE(clock.now(), 1005);
    } else {
        EXPECT_EQ(lock(5), State::held);
        EXPECT_EQ(waits, 0);
        EXPECT_EQ(clock.sleeps, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folder, HeldByAnother,
    ::testing::Values(Holding{"ByRoot", 0755, 0, true}, Holding{"ByNobodyWhoMayOnlyReadIt", 0755, nobody, false},
                      Holding{"ByNobodyWhoMayWriteButNotSearchIt", 0776, nobody, false},
                      Holding{"ByNobodyWhoMayWriteIntoIt", 0777, nobody, true}),
    [](const ::testing::TestParamInfo<Holding>& param) { return std::string(param.param.name); });

TEST_F(WritersLockTest, AWaitEndsWhenTheHolderLetsGoOrTheRunStops) {
    {
        LockHolder holder(folder, 0);
        ASSERT_TRUE(holder.ok());
        clock.onSleep = [&](int sleeps) {
            if (sleeps == 3) holder.release();
        };
        EXPECT_EQ(lock(60), State::held);
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(clock.sleeps, 3);
    }
    const LockHolder holder(folder, 0);
    ASSERT_TRUE(holder.ok());
    clock.sleeps = 0;
    clock.onSleep = [&](int sleeps) {
        if (sleeps == 2) stop.request_stop();
    };
    EXPECT_EQ(lock(60), State::stopped);
    EXPECT_EQ(clock.sleeps, 2);
}

// While it is held, no other process takes it, also after this process has looked into the folder
// and removed entries of it with the file services; once it is gone, the next one takes it. A link
// to the folder locks the folder.
TEST_F(WritersLockTest, OneHolderAtATimeWhateverTheHolderDoesInTheFolder) {
    fs::create_directory_symlink(folder, dir / "link");
    {
        const files::WritersLock held(dir / "link", clock, 0, {}, {});
        ASSERT_EQ(held.state(), State::held);
        fs::create_directories(folder / ".staging" / "Contents");
        EXPECT_TRUE(files::isRemovable(folder / ".staging"));
        EXPECT_TRUE(files::removeItem(folder / ".staging"));
        EXPECT_EQ(files::kindOf(folder / ".staging"), files::ItemKind::none);
        EXPECT_TRUE(files::isWritable(folder));
        EXPECT_EQ(stateInAChild(folder), State::heldElsewhere);
    }
    EXPECT_EQ(stateInAChild(folder), State::held);
}

// Nothing that is not a folder is locked, and none is waited on.
TEST_F(WritersLockTest, OnlyAFolderCanBeLocked) {
    testing_support::writeFile(dir / "file", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ::alarm(10);
    for (const char* name : {"file", "fifo", "nowhere"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(files::WritersLock(dir / name, clock, 60, {}, {}).state(), State::unavailable);
    }
    ::alarm(0);
    EXPECT_EQ(clock.sleeps, 0);
}

}  // namespace
