/*
 * Tests the Linux workspace against real processes: finding running applications by bundle
 * identifier, asking them to quit, and opening a bundle. Most tests build a small bundle in a
 * temporary folder around a copy of an ordinary program, start it as a Child and compare the
 * process identifiers the workspace reports with the child's own. The opening tests have no Child;
 * they learn the outcome from a completion that arrives on another thread and is collected under a
 * mutex. State that another process brings about is polled with a deadline rather than read once.
 * Cases that need another user or a PID namespace are skipped without root.
 */
#include "platform/workspace_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::TempDir;
using testing_support::writeFile;

// Waits for an event that a child process brings about, for at most ten seconds.
template <typename Condition>
bool eventually(Condition condition) {
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the deadline, so it runs at least once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Both values go into the XML unescaped, so callers must pass text without markup characters. The
// executable may be a path, which the opening tests use to point out of the bundle.
std::string infoPlist(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>\n"
           "</dict>\n</plist>\n";
}

// NAME.app with Contents/Info.plist and a copy of program as Contents/MacOS/prog.
fs::path makeBundle(const fs::path& bundle, const std::string& info, const fs::path& program) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    writeFile(bundle / "Contents" / "Info.plist", info);
    // A real copy, not a link, so that /proc/PID/exe names a file inside the bundle. copy_file
    // fails when its target exists, so a bundle can be made again only after the old one is
    // removed.
    fs::copy_file(program, bundle / "Contents" / "MacOS" / "prog");
    return bundle / "Contents" / "MacOS" / "prog";
}

// A child of the test, killed and reaped when destroyed. Its standard output is a pipe the test
// reads.
class Child {
public:
    // O_CLOEXEC keeps both pipe ends out of the new program, while the dup2 action gives it the
    // write end as its standard output. The parent closes its own write end after the spawn;
    // otherwise a reader would never see the end of the output.
    Child(const fs::path& program, const std::vector<std::string>& arguments) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        output_ = ends[0];
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        // argv holds pointers into words, so words must be complete before they are taken, and the
        // array must end with a null pointer.
        std::vector<std::string> words = {program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    // After wait has collected the child pid_ is 0 and nothing is signalled; kill with 0 would
    // reach the test's own process group.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }
    // A copy would kill the same process and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    // Reads byte by byte so that nothing after the newline is lost to the next call. It blocks
    // until a line or the end of the output comes; an empty line and the end both give an empty
    // string.
    std::string readLine() {
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // With WNOHANG, waitpid returns 0 while the child has not ended.
    bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Blocks until the child ends and returns the raw status for the WIF macros. pid_ is cleared
    // because the identifier is free for another process once collected, and the destructor must
    // not signal that one.
    int wait() {
        int status = 0;
        ::waitpid(std::exchange(pid_, 0), &status, 0);
        return status;
    }

private:
    pid_t pid_ = 0;
    int output_ = -1;
};

std::vector<int> identifiers(const std::vector<std::unique_ptr<platform::RunningApplication>>& applications) {
    std::vector<int> result;
    for (const auto& application : applications) result.push_back(application->processIdentifier());
    return result;
}

// The rest of the output of a child, to its end.
std::vector<std::string> linesOf(Child& child) {
    std::vector<std::string> lines;
    // An empty line would end the loop too, as readLine cannot tell it from the end.
    for (std::string line; !(line = child.readLine()).empty();) lines.push_back(line);
    return lines;
}

class WorkspaceTest : public ::testing::Test {
protected:
    // Unique to this test process, so tests running side by side never see each other's copies.
    std::string identifier(const std::string& name) const {
        return "local.test." + name + "." + std::to_string(::getpid());
    }

    // A fresh folder and workspace for each test. Children are local to the test bodies, so they
    // are killed before the folder that holds their programs goes.
    TempDir dir;
    std::unique_ptr<platform::Workspace> workspace = platform::makeLinuxWorkspace();
};

TEST_F(WorkspaceTest, FindsRunningCopiesByTheirBundleIdentifierOnly) {
    const auto id = identifier("found");
    const auto program = makeBundle(dir / "Found.app", infoPlist(id, "prog"), "/bin/sleep");
    const auto otherProgram = makeBundle(dir / "Other.app", infoPlist(identifier("other"), "prog"), "/bin/sleep");
    Child first(program, {"1000"});
    Child second(program, {"1000"});
    Child other(otherProgram, {"1000"});
    // The same program outside a bundle: it has no identifier to be found by.
    Child outside("/bin/sleep", {"1000"});

    auto found = identifiers(workspace->runningApplications(id));
    // The test asks for no particular order. Identifiers can wrap around, so the second copy need
    // not have the larger one either, hence min and max below.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{std::min(first.pid(), second.pid()), std::max(first.pid(), second.pid())}));
    EXPECT_EQ(identifiers(workspace->runningApplications(identifier("other"))), std::vector<int>{other.pid()});
    EXPECT_TRUE(workspace->runningApplications(identifier("nobody")).empty());
}

// The kernel then names the program "PATH (deleted)"; the copy still runs and still counts.
TEST_F(WorkspaceTest, CopyWhoseBundleWasReplacedStillCounts) {
    const auto id = identifier("replaced");
    const auto program = makeBundle(dir / "Replaced.app", infoPlist(id, "prog"), "/bin/sleep");
    Child copy(program, {"1000"});
    // Linux lets a running program's file be removed. The new bundle then holds a different file
    // at the same path, and the assertion below confirms that the kernel marks the old one as
    // deleted.
    fs::remove_all(dir / "Replaced.app");
    makeBundle(dir / "Replaced.app", infoPlist(id, "prog"), "/bin/sleep");
    ASSERT_TRUE(fs::read_symlink("/proc/" + std::to_string(copy.pid()) + "/exe").string().ends_with(" (deleted)"));

    EXPECT_EQ(identifiers(workspace->runningApplications(id)), std::vector<int>{copy.pid()});
}

TEST_F(WorkspaceTest, BundlesWithoutAUsableIdentifierAreNeverMatched) {
    const auto id = identifier("unusable");
    // The s suffix keeps the null byte that starts the third entry; without it the string would be
    // empty. In the fourth, the markup before the identifier takes 105 characters, so the cut at
    // 120 leaves "local.test.unus" with its elements unclosed. The next three hold the full
    // identifier in the wrong place: in an array, as an array under the key, and as a bare string.
    // The last has the start of a binary property list and no valid content after it.
    const std::string infos[] = {
        "",
        "not a property list",
        "\x00\x01\x02\xff garbage"s,
        infoPlist(id, "prog").substr(0, 120),
        "<plist version=\"1.0\"><array><string>CFBundleIdentifier</string><string>" + id + "</string></array></plist>",
        "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><array><string>" + id +
            "</string></array></dict></plist>",
        "<plist version=\"1.0\"><string>" + id + "</string></plist>",
        "bplist00" + std::string(64, '\xff'),
    };
    // Held by pointer because a Child can be neither copied nor moved; they must all be running
    // when the lookup is made.
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < std::size(infos); ++i) {
        const auto program = makeBundle(dir / ("Bad" + std::to_string(i) + ".app"), infos[i], "/bin/sleep");
        children.push_back(std::make_unique<Child>(program, std::vector<std::string>{"1000"}));
    }
    fs::create_directories(dir / "NoInfo.app" / "Contents" / "MacOS");
    fs::copy_file("/bin/sleep", dir / "NoInfo.app" / "Contents" / "MacOS" / "prog");
    children.push_back(std::make_unique<Child>(dir / "NoInfo.app" / "Contents" / "MacOS" / "prog",
                                               std::vector<std::string>{"1000"}));

    EXPECT_TRUE(workspace->runningApplications(id).empty());
}

TEST_F(WorkspaceTest, TerminateIsTheOrdinaryQuitRequest) {
    const auto id = identifier("quits");
    Child copy(makeBundle(dir / "Quits.app", infoPlist(id, "prog"), "/bin/sleep"), {"1000"});
    const auto running = workspace->runningApplications(id);
    ASSERT_EQ(running.size(), 1u);

    running.front()->terminate();
    // If the request did nothing, sleep would exit by itself after 1000 seconds, and WIFSIGNALED
    // would tell that from a death by signal.
    const int status = copy.wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(workspace->runningApplications(id).empty());
}

// A signal the receiver ignores is dropped when it is sent, so once terminate returns the copy
// has already refused it.
TEST_F(WorkspaceTest, CopyThatIgnoresTheQuitRequestKeepsRunning) {
    const auto id = identifier("stays");
    Child copy(makeBundle(dir / "Stays.app", infoPlist(id, "prog"), IGNORE_SIGTERM_PROGRAM), {});
    // Waits until the program has reported itself, as a request sent before it ignores SIGTERM
    // would end it.
    ASSERT_EQ(copy.readLine(), "ready");
    const auto running = workspace->runningApplications(id);
    ASSERT_EQ(running.size(), 1u);

    running.front()->terminate();
    EXPECT_TRUE(copy.running());
    EXPECT_EQ(identifiers(workspace->runningApplications(id)), std::vector<int>{copy.pid()});
}

// As on the desktop, where the lookup sees the applications of the user's own session: a process
// counts by its real user, whatever its effective one.
TEST_F(WorkspaceTest, OnlyCopiesOfOurOwnRealUserCount) {
    if (::getuid() != 0) GTEST_SKIP() << "starting a copy as another user needs root";
    // The last two cases change one of the two users each and leave the other as root. Only the
    // change of the real user hides the copy.
    const struct {
        const char* name;
        std::vector<std::string> user;  // setpriv's options
        bool found;
    } cases[] = {
        {"another user", {"--reuid=65534", "--regid=65534", "--clear-groups"}, false},
        {"another real user", {"--ruid=65534"}, false},
        {"our real user, another effective one", {"--euid=65534"}, true},
    };
    // setpriv changes user before it executes the program, so other users must be able to pass
    // through this folder.
    fs::permissions(dir.path(), fs::perms(0755));
    const auto id = identifier("user");
    const auto program = makeBundle(dir / "User.app", infoPlist(id, "prog"), "/bin/sleep");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto arguments = c.user;
        // setpriv executes the program in its own process, so the child's identifier becomes the
        // copy's.
        arguments.insert(arguments.end(), {program.string(), "1000"});
        Child copy("/usr/bin/setpriv", arguments);
        const fs::path exe = "/proc/" + std::to_string(copy.pid()) + "/exe";
        // Until then the process is still setpriv, which lies in no bundle: the cases that expect
        // nothing would pass without having tested the copy.
        ASSERT_TRUE(eventually([&] {
            std::error_code ignored;
            return fs::read_symlink(exe, ignored) == program;
        })) << "the copy did not start";

        EXPECT_EQ(identifiers(workspace->runningApplications(id)),
                  c.found ? std::vector<int>{copy.pid()} : std::vector<int>{});
    }
}

// A copy found before the alert may have quit by the time the quit request goes out, and its
// identifier gone to another process: in a PID namespace of its own the helper forces exactly that.
TEST_F(WorkspaceTest, TheHandleOfACopyThatEndedReachesNoProcessThatTookItsIdentifier) {
    if (::getuid() != 0) GTEST_SKIP() << "a PID namespace of our own needs root";
    const auto id = identifier("stale");
    const auto program = makeBundle(dir / "Stale.app", infoPlist(id, "prog"), IGNORE_SIGTERM_PROGRAM);
    // With --fork the helper becomes the first process of the new namespace, and --mount-proc
    // gives it a /proc that shows that namespace's identifiers.
    Child helper("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", STALE_HANDLE_PROGRAM, program.string(), id});

    // "stale 0" counts only together with the other two: "reused 1" shows that the identifier did
    // pass to the second copy, and "fresh 1" that a request which arrives is noticed.
    EXPECT_EQ(linesOf(helper), (std::vector<std::string>{"reused 1", "stale 0", "fresh 1"}));
    const int status = helper.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Collects the completion's calls, from whichever thread they come.
struct Completions {
    // Guards results and threads, which the completion's thread writes and the test's thread
    // reads.
    std::mutex mutex;
    std::condition_variable called;
    std::vector<bool> results;
    std::vector<std::thread::id> threads;

    // The function holds a share of the object, so a call that comes after the test has given up
    // still finds it alive.
    std::function<void(bool)> handler(const std::shared_ptr<Completions>& self) {
        return [self](bool started) {
            std::lock_guard lock(self->mutex);
            self->results.push_back(started);
            self->threads.push_back(std::this_thread::get_id());
            self->called.notify_all();
        };
    }
    // The predicate is checked before waiting, so a call that came earlier is not missed. False
    // means that ten seconds passed without one.
    bool waitForCall() {
        std::unique_lock lock(mutex);
        return called.wait_for(lock, std::chrono::seconds(10), [&] { return !results.empty(); });
    }
};

// Gives entries such as "0 /dev/null", sorted as text because a directory has no fixed order. The
// list is empty when the process's folder cannot be opened.
std::vector<std::string> descriptorTargets(int pid) {
    std::vector<std::string> targets;
    std::error_code error;
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
         !error && entry != fs::directory_iterator(); entry.increment(error))
        targets.push_back(entry->path().filename().string() + " " + fs::read_symlink(entry->path(), error).string());
    std::sort(targets.begin(), targets.end());
    return targets;
}

// Whether the process ignores SIGTERM yet, as the test program does once its main function runs.
bool ignoresSigterm(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // SigIgn is a hexadecimal mask with signal n at bit n - 1. SIGTERM is 15, so a process that
    // ignores it has bit 14 set, 0x4000. The 8 characters skipped are the label and its tab.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:\t")) return (std::stoull(line.substr(8), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

TEST_F(WorkspaceTest, OpenApplicationStartsTheBundleDetached) {
    const auto id = identifier("opened");
    makeBundle(dir / "Opened.app", infoPlist(id, "prog"), IGNORE_SIGTERM_PROGRAM);
    const auto completions = std::make_shared<Completions>();

    workspace->openApplication(dir / "Opened.app", completions->handler(completions));

    ASSERT_TRUE(completions->waitForCall());
    std::vector<std::unique_ptr<platform::RunningApplication>> running;
    ASSERT_TRUE(eventually([&] { return !(running = workspace->runningApplications(id)).empty(); }));
    const int pid = running.front()->processIdentifier();
    // Past its start-up, which may hold descriptors of its own for a moment.
    EXPECT_TRUE(eventually([&] { return ignoresSigterm(pid); }));
    // A process whose session has its own identifier leads that session, so it is detached from
    // the test's.
    EXPECT_EQ(::getsid(pid), pid);
    // The exact list also fails on a descriptor leaked from the test process.
    EXPECT_EQ(descriptorTargets(pid), (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));

    ::kill(pid, SIGKILL);
    // A zombie keeps its /proc entry: the entry goes only once the exit has been collected.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
    // Read only after the copy has ended, so a second call made by then, for instance on its exit,
    // would show in results.
    std::lock_guard lock(completions->mutex);
    EXPECT_EQ(completions->results, std::vector<bool>{true});
    EXPECT_NE(completions->threads.front(), std::this_thread::get_id());
}

TEST_F(WorkspaceTest, OpenApplicationReportsWhatCannotBeStarted) {
    fs::create_directories(dir / "NoInfo.app");
    makeBundle(dir / "NoExecutableKey.app",
               "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>x</string></dict></plist>",
               "/bin/sleep");
    // Four steps up from Contents/MacOS lead out of the bundle, although a runnable prog lies
    // inside it.
    makeBundle(dir / "Escapes.app", infoPlist("x", "../../../../bin/sleep"), "/bin/sleep");
    makeBundle(dir / "Missing.app", infoPlist("x", "absent"), "/bin/sleep");
    // copy_file carries permissions over, so prog gets those of this plain file instead of a
    // program's.
    writeFile(dir / "plainfile", "");
    makeBundle(dir / "NotExecutable.app", infoPlist("x", "prog"), dir / "plainfile");

    for (const char* bundle : {"NoInfo.app", "NoExecutableKey.app", "Escapes.app", "Missing.app", "NotExecutable.app"}) {
        SCOPED_TRACE(bundle);
        // A new collector for each bundle, so that a late call for one cannot count for the next.
        const auto completions = std::make_shared<Completions>();
        workspace->openApplication(dir / bundle, completions->handler(completions));
        ASSERT_TRUE(completions->waitForCall());
        std::lock_guard lock(completions->mutex);
        EXPECT_EQ(completions->results, std::vector<bool>{false});
        EXPECT_NE(completions->threads.front(), std::this_thread::get_id());
    }
}

}  // namespace
