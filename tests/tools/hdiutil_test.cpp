#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/volume.h"
#include "tools/fuse_volume.h"
#include "tools/squashfs_image.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using tools_test::attach;
using tools_test::detach;
using tools_test::mountAt;
using tools_test::randomBytes;
using tools_test::run;

class HdiutilTest : public testing::Test {
protected:
    HdiutilTest() { fs::create_directory(mountPoint); }

    fs::path makeBundle() { return tools_test::makeVariedBundle(dir / "src"); }

    fs::path imageOf(const fs::path& bundle) {
        const fs::path image = dir / "Tavrino.dmg";
        tools::image::make(bundle, image);
        return image;
    }

    std::vector<pid_t> drivers() const { return tools::volume::driversBelow(fs::canonical(dir.path())); }

    TempDir dir;
    const fs::path mountPoint = dir / "mount";
    const tools_test::UnmountsWhenDone unmount{dir.path()};
};

TEST_F(HdiutilTest, AttachMountsTheImageReadOnlyAndDetachUnmountsIt) {
    const fs::path source = makeBundle();
    const auto attached = attach(imageOf(source), mountPoint);
    ASSERT_EQ(attached.status, 0) << attached.output;

    const auto mount = mountAt(mountPoint);
    ASSERT_TRUE(mount) << "attach returned before the volume was mounted";
    EXPECT_EQ(mount->type, "fuse.squashfuse");
    EXPECT_TRUE(mount->readOnly);
    EXPECT_EQ(drivers().size(), 1u);

    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(mountPoint)) top.push_back(entry.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"Tavrino.app"});
    const fs::path bundle = mountPoint / "Tavrino.app";
    EXPECT_EQ(tools_test::describeTree(bundle), tools_test::describeTree(source));
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u) << entry.path();
        EXPECT_EQ(status.st_gid, 0u) << entry.path();
    }
    const int created = ::open((bundle / "Contents" / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(created, -1);
    EXPECT_EQ(errno, EROFS);

    const auto detached = detach(mountPoint);
    ASSERT_EQ(detached.status, 0) << detached.output;
    EXPECT_FALSE(mountAt(mountPoint));
    EXPECT_EQ(drivers(), std::vector<pid_t>{}) << "detach returned before the driver had exited";
    EXPECT_TRUE(fs::is_empty(mountPoint));
}

// Each refusal ends with status 1 and the reason, the driver's own where it is the driver that
// refuses, and nothing mounted.
TEST_F(HdiutilTest, RefusesWhatCannotBeMountedAndLeavesNothingMounted) {
    const fs::path image = imageOf(makeBundle());
    const std::string bytes = readFile(image);
    writeFile(dir / "random.dmg", randomBytes(bytes.size()));
    writeFile(dir / "truncated.dmg", bytes.substr(0, bytes.size() / 2));
    ASSERT_EQ(::mkfifo((dir / "pipe.dmg").c_str(), 0644), 0);
    fs::create_directory(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "link");

    struct Case {
        const char* name;
        fs::path image;
        fs::path mountPoint;
        const char* reason;
        std::vector<std::string> launcher = {};
    };
    std::vector<Case> cases = {
        {"not a squashfs image", dir / "random.dmg", mountPoint, "squashfs image"},
        {"a truncated image", dir / "truncated.dmg", mountPoint, "squashfs image"},
        {"no image", dir / "missing.dmg", mountPoint, "missing.dmg"},
        {"a pipe, which is never waited on", dir / "pipe.dmg", mountPoint, "not a regular file"},
        {"no mount point", image, dir / "missing", "mount point"},
        {"a mount point that is a link", image, dir / "link", "not a folder"},
    };
    // A /dev/fuse that cannot mount, in a mount namespace of its own (root only).
    if (::getuid() == 0)
        cases.push_back({"no usable /dev/fuse", image, mountPoint, "mount failed",
                         {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                          "mount --bind /dev/null /dev/fuse && exec \"$0\" \"$@\""}});
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        std::vector<std::string> arguments = refused.launcher;
        arguments.insert(arguments.end(), {tools_test::tool("hdiutil"), "attach", refused.image, "-nobrowse",
                                           "-readonly", "-noautoopen", "-mountpoint", refused.mountPoint});
        const fs::path program = arguments.front();
        arguments.erase(arguments.begin());
        const auto outcome = run(program, arguments);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(refused.reason), std::string::npos) << outcome.output;
        EXPECT_FALSE(mountAt(refused.mountPoint));
        EXPECT_EQ(drivers(), std::vector<pid_t>{});
    }

    // One image at a time: the volume already there stays.
    ASSERT_EQ(attach(image, mountPoint).status, 0);
    const auto again = attach(image, mountPoint);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("mounted at"), std::string::npos) << again.output;
    EXPECT_TRUE(mountAt(mountPoint));
    EXPECT_EQ(drivers().size(), 1u);
    EXPECT_EQ(detach(mountPoint).status, 0);
}

TEST_F(HdiutilTest, DetachUnmountsABusyVolumeLazily) {
    ASSERT_EQ(attach(imageOf(makeBundle()), mountPoint).status, 0);
    const fs::path program = mountPoint / "Tavrino.app" / "Contents" / "MacOS" / "Tavrino";
    const int open = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    EXPECT_NE(run("/usr/bin/fusermount3", {"-u", mountPoint}).status, 0) << "the volume is not busy";

    const auto detached = detach(mountPoint);
    EXPECT_EQ(detached.status, 0) << detached.output;
    EXPECT_FALSE(mountAt(mountPoint));
    // The file open on it is still served, until it is closed.
    char byte = 0;
    EXPECT_EQ(::pread(open, &byte, 1, 1000), 1);
    EXPECT_FALSE(drivers().empty());
    ::close(open);
}

// A mount namespace made while the volume is mounted (as unshare makes one) keeps a copy of the
// volume, and with it the driver, after the unmount here.
TEST_F(HdiutilTest, DetachEndsADriverThatAnotherMountNamespaceKeepsAlive) {
    if (::getuid() != 0) GTEST_SKIP() << "making a mount namespace needs root";
    ASSERT_EQ(attach(imageOf(makeBundle()), mountPoint).status, 0);
    tools_test::Child holder("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sleep", "60"});
    // Read while the holder changes namespaces, /proc answers with errors at times: asked again then.
    const auto readOfHolder = [&](const std::string& name) {
        std::ifstream in("/proc/" + std::to_string(holder.pid()) + "/" + name);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string copied = fs::weakly_canonical(mountPoint).string() + " ";
    bool holds = false;
    for (int attempt = 0; attempt < 500 && !holds && holder.running(); ++attempt) {
        holds = readOfHolder("cmdline").starts_with("/bin/sleep") &&
                readOfHolder("mountinfo").find(copied) != std::string::npos;
        if (!holds) ::usleep(10000);
    }
    ASSERT_TRUE(holds) << "the other namespace did not come up";

    const auto detached = detach(mountPoint);
    EXPECT_EQ(detached.status, 0) << detached.output;
    EXPECT_FALSE(mountAt(mountPoint));
    EXPECT_EQ(drivers(), std::vector<pid_t>{});
}

// Ends a process when destroyed: a driver that a test left running or stopped.
class EndsAtTheEnd {
public:
    explicit EndsAtTheEnd(std::vector<pid_t> processes) : processes_(std::move(processes)) {}
    ~EndsAtTheEnd() {
        for (const pid_t process : processes_) ::kill(process, SIGKILL);
    }
    EndsAtTheEnd(const EndsAtTheEnd&) = delete;
    EndsAtTheEnd& operator=(const EndsAtTheEnd&) = delete;

private:
    std::vector<pid_t> processes_;
};

// A stopped driver (SIGSTOP, a debugger) answers nothing, so any look inside its volume, its top
// folder's attributes included, would wait for it for ever. The installer's file calls never ask the
// driver, and detach unmounts the volume and ends the driver all the same. The alarm ends the test
// if anything waits.
TEST_F(HdiutilTest, AStoppedDriverMakesNothingWaitAndDetachEndsIt) {
    namespace files = platform::files;
    ASSERT_EQ(attach(imageOf(makeBundle()), mountPoint).status, 0);
    const std::vector<pid_t> stopped = drivers();
    ASSERT_EQ(stopped.size(), 1u);
    const EndsAtTheEnd ends(stopped);
    ASSERT_EQ(::kill(stopped.front(), SIGSTOP), 0);

    ::alarm(30);
    EXPECT_EQ(files::kindOf(mountPoint), files::ItemKind::directory);
    EXPECT_TRUE(files::isMountPoint(mountPoint));
    EXPECT_FALSE(files::removeItem(mountPoint));
    EXPECT_TRUE(mountAt(mountPoint));
    const auto detached = detach(mountPoint);
    ::alarm(0);
    EXPECT_EQ(detached.status, 0) << detached.output;
    EXPECT_FALSE(mountAt(mountPoint));
    EXPECT_EQ(drivers(), std::vector<pid_t>{}) << "the stopped driver was not ended";
}

// The driver of another image, mounted at the same path in a mount namespace of its own (as a
// sandbox of the user's would), is no driver of the image attached here: detach leaves it running.
TEST_F(HdiutilTest, DetachNeverEndsTheDriverOfAnotherImage) {
    if (::getuid() != 0) GTEST_SKIP() << "making a mount namespace needs root";
    const fs::path image = imageOf(makeBundle());
    const fs::path foreignImage = dir / "foreign.dmg";
    fs::copy_file(image, foreignImage);
    const auto foreign = run("/usr/bin/unshare", {"--mount", "--propagation", "private", "/usr/bin/squashfuse", "-o",
                                                  "ro", foreignImage, fs::canonical(mountPoint)});
    ASSERT_EQ(foreign.status, 0) << foreign.output;
    const std::vector<pid_t> foreignDriver = drivers();
    ASSERT_EQ(foreignDriver.size(), 1u);
    const EndsAtTheEnd ends(foreignDriver);

    ASSERT_EQ(attach(image, mountPoint).status, 0);
    EXPECT_EQ(mountAt(mountPoint)->source, fs::canonical(image));
    EXPECT_EQ(drivers().size(), 2u);
    const auto detached = detach(mountPoint);
    EXPECT_EQ(detached.status, 0) << detached.output;
    EXPECT_FALSE(mountAt(mountPoint));
    EXPECT_EQ(drivers(), foreignDriver);
}

TEST_F(HdiutilTest, DetachRefusesWhereNoImageIsAttached) {
    for (const fs::path& folder : {mountPoint, dir / "missing"}) {
        SCOPED_TRACE(folder.string());
        const auto outcome = detach(folder);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.output.find("no image is attached"), std::string::npos) << outcome.output;
    }
}

}  // namespace
