#include "platform/run_lock_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn_posix.h"
#include "tests/support/abstract_socket.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::SocketRunLock;
using platform::posix::Descriptor;
using Reply = platform::RunLock::Reply;
using State = platform::RunLock::State;
using testing_support::AsOrdinaryUser;

// A child process whose standard output the test reads line by line; killed and reaped when
// destroyed.
class Child {
public:
    explicit Child(std::vector<std::string> words) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        output_.reset(ends[0]);
        const Descriptor writeEnd(ends[1]);
        platform::posix::SpawnFileActions actions;
        ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv.front(), actions.get(), nullptr, argv.data(), environ), 0);
    }
    ~Child() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string readLine() {
        std::string line;
        char c = 0;
        while (::read(output_.get(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = 0;
    Descriptor output_;
};

// Python running script, as another program of this user, with `s` a socket for the lock's name and
// `path` a further word.
std::vector<std::string> python(const std::string& script, const std::string& name, const std::string& path = "") {
    return {"/usr/bin/python3", "-c",
            "import fcntl, os, signal, socket, sys\n"
            "name = b'\\0' + sys.argv[1].encode()\n"
            "path = sys.argv[2]\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n" +
                script,
            name, path};
}

// The holder's event loop: answers whatever asks until it is destroyed.
class Serving {
public:
    Serving(SocketRunLock& lock, Reply reply) : lock_(lock) {
        lock_.serve([this, reply] {
            ++answers;
            return reply;
        });
        loop_ = std::thread([this] {
            while (!stop_) {
                pollfd ready{lock_.descriptor(), POLLIN, 0};
                if (::poll(&ready, 1, 10) > 0) lock_.answerWaiting();
            }
        });
    }
    ~Serving() {
        stop_ = true;
        loop_.join();
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    std::atomic<int> answers{0};

private:
    SocketRunLock& lock_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

// The runtime folder the session names, as the locks made while this lives see it; as it was
// before, afterwards.
class NamedRuntimeFolder {
public:
    explicit NamedRuntimeFolder(const std::optional<fs::path>& folder) {
        if (const char* before = std::getenv(variable)) before_ = before;
        name(folder);
    }
    ~NamedRuntimeFolder() { name(before_); }
    NamedRuntimeFolder(const NamedRuntimeFolder&) = delete;
    NamedRuntimeFolder& operator=(const NamedRuntimeFolder&) = delete;

    void name(const std::optional<fs::path>& folder) {
        if (folder)
            ::setenv(variable, folder->c_str(), 1);
        else
            ::unsetenv(variable);
    }

private:
    static constexpr const char* variable = "XDG_RUNTIME_DIR";
    std::optional<fs::path> before_;
};

fs::path privateFolder(const fs::path& path) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each lock made in a test sees the runtime folder, or none.
class RunLockTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    const platform::Path work = dir / "home" / ".local/share/Quorvel/installer";
    const std::string name = platform::runLockName(::geteuid(), work);
    const fs::path runtime = privateFolder(dir / "runtime");
    NamedRuntimeFolder named{runtime};
};

// The behaviours that hold for both kinds of lock: in the runtime folder, and on the name alone.
class EitherRunLock : public RunLockTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (!GetParam()) named.name(std::nullopt);
    }
};

TEST(RunLockName, OneForEachUserAndWorkingDirectoryWhateverItsSpelling) {
    const platform::Path work = "/home/a/.local/share/Quorvel/installer";
    const std::string name = platform::runLockName(1000, work);
    EXPECT_EQ(platform::runLockName(1000, "/home/a/./.local//share/Quorvel/installer"), name);
    EXPECT_NE(platform::runLockName(1001, work), name);
    EXPECT_NE(platform::runLockName(1000, "/home/b/.local/share/Quorvel/installer"), name);
    EXPECT_NE(platform::runLockName(1000, std::nullopt), name);
    EXPECT_LT(name.size() + 1, sizeof(sockaddr_un::sun_path));

    const platform::RunLockFileNames files = platform::runLockFileNames(work);
    EXPECT_EQ(platform::runLockFileNames("/home/a/./.local//share/Quorvel/installer").lock, files.lock);
    EXPECT_NE(platform::runLockFileNames("/home/b/.local/share/Quorvel/installer").lock, files.lock);
    EXPECT_NE(files.socket, files.lock);
}

// The holder answers each later launch of its own with what the run says, and the lock comes free
// when its holder goes; a holder that does not serve is no answer.
TEST_P(EitherRunLock, TheHolderAnswersLaterLaunchesAndLetsGoWhenItEnds) {
    auto holder = std::make_unique<SocketRunLock>(work);
    ASSERT_EQ(holder->take(), State::held);
    EXPECT_EQ(holder->take(), State::held);
    SocketRunLock later(work);
    EXPECT_EQ(later.take(), State::heldElsewhere);
    EXPECT_EQ(SocketRunLock(dir / "elsewhere").take(), State::held) << "another working directory shares it";

    EXPECT_EQ(later.ask(0.2), Reply::noAnswer) << "a holder that does not serve answered";
    for (const Reply reply : {Reply::cameForward, Reply::quitting}) {
        const Serving serving(*holder, reply);
        EXPECT_EQ(later.ask(5), reply);
        EXPECT_EQ(later.ask(5), reply);
        EXPECT_EQ(serving.answers, 2);
    }

    holder.reset();
    EXPECT_EQ(later.ask(5), Reply::quitting) << "a holder that has gone";
    EXPECT_EQ(later.take(), State::held);
}

// A tool or an opened application started by the run never holds the lock, so the next run can
// take it once the run has ended, whatever its children do.
TEST_P(EitherRunLock, NoChildProcessKeepsTheLock) {
    auto holder = std::make_unique<SocketRunLock>(work);
    ASSERT_EQ(holder->take(), State::held);
    const Child child({"/bin/sleep", "60"});
    holder.reset();
    EXPECT_EQ(SocketRunLock(work).take(), State::held);
}

// Whatever else asks a holder is never answered.
TEST_P(EitherRunLock, NeitherAnotherUserNorAnotherProgramIsAnswered) {
    if (!AsOrdinaryUser::runningAsRoot()) GTEST_SKIP() << "needs root to be another user";
    SocketRunLock holder(work);
    ASSERT_EQ(holder.take(), State::held);
    const Serving serving(holder, Reply::quitting);
    {
        SCOPED_TRACE("another user asks");
        const Descriptor asking = testing_support::connectAsAnotherUser(name);
        ASSERT_GE(asking.get(), 0);
        char byte = 0;
        EXPECT_EQ(::recv(asking.get(), &byte, 1, 0), 0) << "it was answered";
    }
    {
        SCOPED_TRACE("another program of this user asks");
        Child asking(python("s.connect(name); s.settimeout(5); print(repr(s.recv(1)), flush=True)\n", name));
        EXPECT_EQ(asking.readLine(), "b''") << "it was answered";
    }
    EXPECT_EQ(serving.answers, 0);
}

INSTANTIATE_TEST_SUITE_P(Platform, EitherRunLock, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "InTheRuntimeFolder" : "OnTheNameAlone");
                         });

// What holds the name or the lock's file without being a run of this program by this user is never
// believed. Another user's socket on the name keeps out only a lock that has no runtime folder: in
// one, the launch takes the lock, and a later launch asks it rather than what holds the name.
TEST_F(RunLockTest, NoSquatterIsARunAndAnotherUserOnTheNameKeepsNoLockInTheRuntimeFolderOut) {
    if (!AsOrdinaryUser::runningAsRoot()) GTEST_SKIP() << "needs root to be another user";
    const auto anotherUsersSocket = [&] {
        auto squatter = std::make_shared<Descriptor>(testing_support::listenAsAnotherUser(name));
        EXPECT_GE(squatter->get(), 0);
        return std::shared_ptr<void>(squatter);
    };
    // Each prints "ready" once it squats.
    const auto thisUsersProgram = [&](const std::string& script) {
        return [&, script] {
            const fs::path lockFile = runtime / platform::runLockFileNames(work).lock;
            auto squatter = std::make_shared<Child>(python(script, name, lockFile.string()));
            EXPECT_EQ(squatter->readLine(), "ready");
            return std::shared_ptr<void>(squatter);
        };
    };
    const auto answersEverything = thisUsersProgram(
        "s.bind(name); s.listen(8); print('ready', flush=True)\n"
        "while True:\n"
        "    c, _ = s.accept(); c.send(b'F'); c.close()\n");
    const auto holdsTheFile = thisUsersProgram(
        "fcntl.flock(os.open(path, os.O_RDONLY | os.O_CREAT, 0o600), fcntl.LOCK_EX); print('ready', flush=True)\n"
        "signal.pause()\n");
    const struct {
        const char* name;
        std::function<std::shared_ptr<void>()> squat;
        bool inRuntimeFolder;
        State taken;
        Reply heard;  // when it is held elsewhere
    } cases[] = {
        {"another user's socket, no runtime folder", anotherUsersSocket, false, State::heldElsewhere, Reply::notARun},
        {"another user's socket", anotherUsersSocket, true, State::held, {}},
        {"this user's program that answers everything, no runtime folder", answersEverything, false,
         State::heldElsewhere, Reply::notARun},
        {"this user's program that answers everything", answersEverything, true, State::heldElsewhere,
         Reply::notARun},
        {"this user's program that holds the lock's file", holdsTheFile, true, State::heldElsewhere,
         Reply::noAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        named.name(c.inRuntimeFolder ? std::optional(runtime) : std::nullopt);
        const auto squatting = c.squat();
        SocketRunLock lock(work);
        ASSERT_EQ(lock.take(), c.taken);
        if (c.taken != State::held) {
            EXPECT_EQ(lock.ask(0.5), c.heard);
            continue;
        }
        const Serving serving(lock, Reply::cameForward);
        SocketRunLock later(work);
        EXPECT_EQ(later.take(), State::heldElsewhere);
        EXPECT_EQ(later.ask(5), Reply::cameForward);
        EXPECT_EQ(serving.answers, 1);
    }
}

// Only a folder that no one else can reach is the lock's runtime folder: in any other, nothing is
// made, and the lock is the name alone, which another user's socket keeps out as before.
TEST_F(RunLockTest, ARuntimeFolderThatOthersCouldReachIsNotUsed) {
    if (!AsOrdinaryUser::runningAsRoot()) GTEST_SKIP() << "needs root to be another user";
    const Descriptor squatter = testing_support::listenAsAnotherUser(name);
    ASSERT_GE(squatter.get(), 0);
    const struct {
        const char* name;
        std::function<fs::path(const fs::path& folder)> make;  // the folder; returns what is named
        bool used;
    } cases[] = {
        {"a private folder of this user's", [](const fs::path& folder) { return folder; }, true},
        {"a link to one",
         [](const fs::path& folder) {
             fs::create_directory_symlink(folder, folder.string() + "-link");
             return fs::path(folder.string() + "-link");
         },
         false},
        {"another user's",
         [](const fs::path& folder) {
             AsOrdinaryUser::handToNobody(folder);
             return folder;
         },
         false},
        {"open to its group",
         [](const fs::path& folder) {
             fs::permissions(folder, fs::perms(0750));
             return folder;
         },
         false},
        {"that others may enter",
         [](const fs::path& folder) {
             fs::permissions(folder, fs::perms(0701));
             return folder;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = privateFolder(dir / c.name);
        named.name(c.make(folder));
        SocketRunLock lock(work);
        EXPECT_EQ(lock.take(), c.used ? State::held : State::heldElsewhere);
        EXPECT_EQ(namesIn(folder).empty(), !c.used);
    }
}

// A holder that was killed leaves its lock's file and its socket behind; neither keeps the next
// launch from holding the lock and being asked. The file keeps the sticky bit that spares it the
// runtime folder's clean-up.
TEST_F(RunLockTest, WhatAKilledHolderLeftKeepsNoLaunchOut) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Descriptor readEnd(ends[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SocketRunLock holder(work);
        const char taken = holder.take() == State::held ? 'h' : '-';
        (void)::write(ends[1], &taken, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ends[1]);
    char taken = 0;
    EXPECT_EQ(::read(readEnd.get(), &taken, 1), 1);
    EXPECT_EQ(taken, 'h');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const platform::RunLockFileNames files = platform::runLockFileNames(work);
    ASSERT_EQ(namesIn(runtime), (std::vector<std::string>{files.lock, files.socket}));
    EXPECT_TRUE(fs::is_socket(runtime / files.socket));
    EXPECT_EQ(fs::status(runtime / files.lock).permissions() & fs::perms::sticky_bit, fs::perms::sticky_bit);

    SocketRunLock next(work);
    ASSERT_EQ(next.take(), State::held);
    const Serving serving(next, Reply::cameForward);
    SocketRunLock later(work);
    EXPECT_EQ(later.take(), State::heldElsewhere);
    EXPECT_EQ(later.ask(5), Reply::cameForward);
}

// Launches whose environments name other runtime folders, or none, still meet: a later one never
// holds the lock beside the first, and asks it.
TEST_F(RunLockTest, LaunchesInOtherRuntimeFoldersOrNoneMeet) {
    const fs::path other = privateFolder(dir / "other-runtime");
    const struct {
        const char* name;
        std::optional<fs::path> first;
        std::optional<fs::path> later;
    } cases[] = {
        {"the first in a runtime folder, the later in none", runtime, std::nullopt},
        {"the first in none, the later in a runtime folder", std::nullopt, runtime},
        {"each in a runtime folder of its own", runtime, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        named.name(c.first);
        auto first = std::make_unique<SocketRunLock>(work);
        ASSERT_EQ(first->take(), State::held);
        named.name(c.later);
        SocketRunLock later(work);
        EXPECT_EQ(later.take(), State::heldElsewhere);
        {
            const Serving serving(*first, Reply::cameForward);
            EXPECT_EQ(later.ask(5), Reply::cameForward);
            EXPECT_EQ(serving.answers, 1);
        }
        first.reset();
        EXPECT_EQ(later.ask(5), Reply::quitting);
        EXPECT_EQ(later.take(), State::held);
    }
}

}  // namespace
