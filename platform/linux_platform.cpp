#include "linux_platform.h"

#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_qt.h"
#include "descriptor_posix.h"
#include "dispatch_qt.h"
#include "files.h"
#include "http_curl.h"
#include "queues_threads.h"
#include "workspace_linux.h"

namespace platform {
namespace {

// Threads of the user-initiated queue.
constexpr int userInitiatedThreads = 4;

// An absolute folder, or nothing: a relative one would put the user's files wherever the program
// was started.
std::optional<Path> absolute(const char* folder) {
    if (!folder || folder[0] != '/') return std::nullopt;
    return Path(folder);
}

// $HOME when it names an absolute folder, else the password database's entry when that does.
std::optional<Path> homeFolder() {
    if (auto home = absolute(std::getenv("HOME"))) return home;
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return absolute(found->pw_dir);
}

std::optional<Path> supportFolder() {
    if (auto data = absolute(std::getenv("XDG_DATA_HOME"))) return data;
    if (auto home = homeFolder()) return *home / ".local" / "share";
    return std::nullopt;
}

// The working directory: privateFolder in the user's Application Support folder.
std::optional<Path> workingDirectoryOf(const std::string& privateFolder) {
    const auto support = supportFolder();
    if (privateFolder.empty() || !support) return std::nullopt;
    return *support / privateFolder;
}

// The toolkit looks into the session's runtime folder as it starts, and makes a folder of its own
// in the temporary folder where the session names none. It is then shown, for that moment only, a
// private folder inside ours (where ours is a folder), which is removed once it has started; the
// variable is unset again, so that no program started later inherits it.
class StartUpRuntimeFolder {
public:
    explicit StartUpRuntimeFolder(const std::optional<Path>& workingDirectory) {
        const char* named = std::getenv("XDG_RUNTIME_DIR");
        if ((named && named[0] != '\0') || !workingDirectory) return;
        folder_ = *workingDirectory / ("runtime-" + std::to_string(getpid()));
        files::removeItem(folder_);
        if (mkdir(folder_.c_str(), 0700) != 0) {
            folder_.clear();
            return;
        }
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    }
    ~StartUpRuntimeFolder() { end(); }
    StartUpRuntimeFolder(const StartUpRuntimeFolder&) = delete;
    StartUpRuntimeFolder& operator=(const StartUpRuntimeFolder&) = delete;

    void end() {
        if (folder_.empty()) return;
        unsetenv("XDG_RUNTIME_DIR");
        files::removeItem(folder_);
        folder_.clear();
    }

private:
    Path folder_;
};

// Signals that the event loop takes from a signalfd instead of the ordinary way, so no work runs in
// a signal handler. They are blocked for every thread: made before any other thread starts, every
// thread inherits the block and none takes them the ordinary way.
class WatchedSignals {
public:
    explicit WatchedSignals(std::initializer_list<int> numbers) {
        ::sigemptyset(&signals_);
        for (const int number : numbers) ::sigaddset(&signals_, number);
        ::pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
        descriptor_.reset(::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
        // Never left blocked with nothing to read them: they would be lost for good.
        if (descriptor_.get() < 0) release();
    }
    ~WatchedSignals() { release(); }
    WatchedSignals(const WatchedSignals&) = delete;
    WatchedSignals& operator=(const WatchedSignals&) = delete;

    int descriptor() const { return descriptor_.get(); }

    // Takes one waiting signal, as the system names it ("SIGTERM"); nothing when none waits.
    std::optional<std::string> take() {
        signalfd_siginfo info{};
        if (::read(descriptor_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return std::nullopt;
        const char* name = ::sigabbrev_np(static_cast<int>(info.ssi_signo));
        return name ? std::string("SIG") + name : "signal " + std::to_string(info.ssi_signo);
    }

    // Main thread. From now on these signals act as they did before they were blocked (the ending
    // ones by default, ending the process at once). One that came while they were blocked acts now.
    void release() {
        if (released_) return;
        released_ = true;
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t signals_{};
    sigset_t previous_{};
    posix::Descriptor descriptor_;
    bool released_ = false;
};

// The run lock as the platform serves it: its listening socket watched by the event loop.
class ServedRunLock final : public RunLock {
public:
    explicit ServedRunLock(std::unique_ptr<SocketRunLock> lock) : lock_(std::move(lock)) {}

    State take() override { return lock_->take(); }
    Reply ask(double seconds) override { return lock_->ask(seconds); }
    void serve(std::function<Reply()> answer) override {
        lock_->serve(std::move(answer));
        if (watch_ || lock_->descriptor() < 0) return;
        watch_ = std::make_unique<QSocketNotifier>(lock_->descriptor(), QSocketNotifier::Read);
        QObject::connect(watch_.get(), &QSocketNotifier::activated, watch_.get(), [this] { lock_->answerWaiting(); });
    }

private:
    const std::unique_ptr<SocketRunLock> lock_;
    std::unique_ptr<QSocketNotifier> watch_;
};

class LinuxPlatform final : public Platform {
public:
    LinuxPlatform(const std::string& programName, const LinuxSettings& settings,
                  std::unique_ptr<SocketRunLock> runLock)
        : startUpRuntime_(workingDirectoryOf(settings.privateFolder)),
          application_(makeQtApplication(programName)),
          mainQueue_(makeQtMainQueue()),
          userInitiatedQueue_(makeThreadPoolQueue(userInitiatedThreads)),
          clock_(makeSystemClock()),
          http_(makeCurlHttp(settings.caFile)),
          workspace_(makeLinuxWorkspace()),
          runLock_(std::move(runLock)),
          signalWatch_(std::make_unique<QSocketNotifier>(terminationSignals_.descriptor(),
                                                         QSocketNotifier::Read)) {
        startUpRuntime_.end();
        QObject::connect(signalWatch_.get(), &QSocketNotifier::activated, signalWatch_.get(),
                         [this] {
                             const auto signal = terminationSignals_.take();
                             if (!signal) return;
                             // A further one waits, blocked, until the loop has ended.
                             signalWatch_->setEnabled(false);
                             application_->terminateOnSignal(*signal);
                         });
        // The loop reads no more signals once it has ended, so from then on they act by themselves.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         signalWatch_.get(), [this] {
                             signalWatch_->setEnabled(false);
                             terminationSignals_.release();
                         });
    }

    MainQueue& mainQueue() override { return *mainQueue_; }
    Queue& userInitiatedQueue() override { return *userInitiatedQueue_; }
    Clock& clock() override { return *clock_; }
    Application& application() override { return *application_; }
    Http& http() override { return *http_; }
    Workspace& workspace() override { return *workspace_; }
    RunLock& runLock() override { return runLock_; }
    std::unique_ptr<OperationQueue> makeOperationQueue() override {
        return makeThreadOperationQueue();
    }

    std::optional<Path> applicationSupportDirectory() override { return supportFolder(); }

    std::optional<Path> homeDirectory() override { return homeFolder(); }

private:
    // Declared in the order they are made: the signals blocked before the application object starts
    // the toolkit's threads, the toolkit's runtime folder while it starts, the application object
    // before everything that needs it, and the Qt objects (the run lock's watch among them),
    // destroyed before the application object.
    WatchedSignals terminationSignals_{SIGTERM, SIGINT, SIGHUP};
    StartUpRuntimeFolder startUpRuntime_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<MainQueue> mainQueue_;
    std::unique_ptr<Queue> userInitiatedQueue_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Http> http_;
    std::unique_ptr<Workspace> workspace_;
    ServedRunLock runLock_;
    const std::unique_ptr<QSocketNotifier> signalWatch_;
};

}  // namespace

std::unique_ptr<SocketRunLock> makeLinuxRunLock(const LinuxSettings& settings) {
    return std::make_unique<SocketRunLock>(workingDirectoryOf(settings.privateFolder));
}

std::unique_ptr<Platform> makeLinuxPlatform(const std::string& programName, const LinuxSettings& settings,
                                            std::unique_ptr<SocketRunLock> runLock) {
    const auto workingDirectory = workingDirectoryOf(settings.privateFolder);
    if (workingDirectory && runLock->descriptor() >= 0) files::createDirectory(*workingDirectory);
    return std::make_unique<LinuxPlatform>(programName, settings, std::move(runLock));
}

}  // namespace platform
