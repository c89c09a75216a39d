#include "platform/run_lock_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/spawn_posix.h"
#include "tests/support/abstract_socket.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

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

// Python running script, as another program of this user, with `s` a socket for the lock's name.
std::vector<std::string> python(const std::string& script, const std::string& name) {
    return {"/usr/bin/python3", "-c",
            "import socket, sys\n"
            "name = b'\\0' + sys.argv[1].encode()\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n" +
                script,
            name};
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

class RunLockTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    const platform::Path work = dir / "home" / ".local/share/Quorvel/installer";
    const std::string name = platform::runLockName(::geteuid(), work);
};

TEST(RunLockName, OneForEachUserAndWorkingDirectoryWhateverItsSpelling) {
    const platform::Path work = "/home/a/.local/share/Quorvel/installer";
    const std::string name = platform::runLockName(1000, work);
    EXPECT_EQ(platform::runLockName(1000, "/home/a/./.local//share/Quorvel/installer"), name);
    EXPECT_NE(platform::runLockName(1001, work), name);
    EXPECT_NE(platform::runLockName(1000, "/home/b/.local/share/Quorvel/installer"), name);
    EXPECT_NE(platform::runLockName(1000, std::nullopt), name);
    EXPECT_LT(name.size() + 1, sizeof(sockaddr_un::sun_path));
}

// The holder answers each later launch of its own with what the run says, and the lock comes free
// when its holder goes; a holder that does not serve is no answer.
TEST_F(RunLockTest, TheHolderAnswersLaterLaunchesAndLetsGoWhenItEnds) {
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
TEST_F(RunLockTest, NoChildProcessKeepsTheLock) {
    auto holder = std::make_unique<SocketRunLock>(work);
    ASSERT_EQ(holder->take(), State::held);
    const Child child({"/bin/sleep", "60"});
    holder.reset();
    EXPECT_EQ(SocketRunLock(work).take(), State::held);
}

// What holds the name without being a run of this program by this user is never believed, and
// whatever else asks a holder is never answered.
TEST_F(RunLockTest, NeitherAnotherUserNorAnotherProgramCounts) {
    if (!AsOrdinaryUser::runningAsRoot()) GTEST_SKIP() << "needs root to be another user";
    const struct {
        const char* name;
        std::function<std::shared_ptr<void>()> squat;
    } squatters[] = {
        {"another user's socket",
         [&] {
             auto squatter = std::make_shared<Descriptor>(testing_support::listenAsAnotherUser(name));
             EXPECT_GE(squatter->get(), 0);
             return squatter;
         }},
        {"another program of this user that answers everything",
         [&] {
             auto squatter = std::make_shared<Child>(python(
                 "s.bind(name); s.listen(8); print('ready', flush=True)\n"
                 "while True:\n"
                 "    c, _ = s.accept(); c.send(b'F'); c.close()\n",
                 name));
             EXPECT_EQ(squatter->readLine(), "ready");
             return squatter;
         }},
    };
    for (const auto& squatter : squatters) {
        SCOPED_TRACE(squatter.name);
        const auto squatting = squatter.squat();
        SocketRunLock lock(work);
        EXPECT_EQ(lock.take(), State::heldElsewhere);
        EXPECT_EQ(lock.ask(5), Reply::notARun);
    }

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

}  // namespace
