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
#include "locks_posix.h"
#include "process_handle_posix.h"
#include "queues_threads.h"
#include "workspace_linux.h"

namespace platform {
namespace {

// Threads of the user-initiated queue.
constexpr int userInitiatedThreads = 4;

// What a later launch sends the run that holds the working directory: come to the front.
constexpr int comeForwardSignal = SIGUSR1;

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
// private folder inside ours, which is removed once it has started; the variable is unset again,
// so that no program started later inherits it.
class StartUpRuntimeFolder {
public:
    explicit StartUpRuntimeFolder(const std::string& privateFolder) {
        const char* named = std::getenv("XDG_RUNTIME_DIR");
        const auto workingDirectory = workingDirectoryOf(privateFolder);
        if ((named && named[0] != '\0') || !workingDirectory) return;
        // The working directory was made for the run's lock.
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

    // Takes one waiting signal; false when none waits.
    bool take() {
        signalfd_siginfo info{};
        return ::read(descriptor_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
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

// The process that holds the lock on the folder; nothing when none is listed.
std::optional<int> lockHolderOf(const Path& folder) {
    for (const auto& lock : posix::flocksOn(folder))
        if (!lock.waiting && lock.process > 0) return lock.process;
    return std::nullopt;
}

// Whether the process with this identifier runs this program, for this user.
bool runsThisProgram(int processIdentifier) {
    const std::string entry = "/proc/" + std::to_string(processIdentifier);
    struct stat self {};
    struct stat other {};
    struct stat owner {};
    return ::stat("/proc/self/exe", &self) == 0 && ::stat((entry + "/exe").c_str(), &other) == 0 &&
           self.st_dev == other.st_dev && self.st_ino == other.st_ino && ::stat(entry.c_str(), &owner) == 0 &&
           owner.st_uid == ::getuid();
}

// Asks the run that holds the working directory to come to the front, when it is a run of this
// program by this user. Best effort: nothing is reported.
void askToComeForward(const Path& workingDirectory) {
    const auto holder = lockHolderOf(workingDirectory);
    if (!holder) return;
    const posix::Descriptor process = posix::openProcess(*holder);
    // Looked at with the handle held: while the held process lives, the identifier is its own.
    if (process.get() < 0 || !runsThisProgram(*holder) || posix::hasEnded(process)) return;
    posix::signalProcess(process, comeForwardSignal);
}

class LinuxPlatform final : public Platform {
public:
    LinuxPlatform(const std::string& programName, const LinuxSettings& settings,
                  std::unique_ptr<files::FolderLock> runLock)
        : runLock_(std::move(runLock)),
          startUpRuntime_(settings.privateFolder),
          application_(makeQtApplication(programName)),
          mainQueue_(makeQtMainQueue()),
          userInitiatedQueue_(makeThreadPoolQueue(userInitiatedThreads)),
          clock_(makeSystemClock()),
          http_(makeCurlHttp(settings.caFile)),
          workspace_(makeLinuxWorkspace()),
          signalWatch_(std::make_unique<QSocketNotifier>(terminationSignals_.descriptor(),
                                                         QSocketNotifier::Read)),
          comeForwardWatch_(std::make_unique<QSocketNotifier>(comeForwardSignals_.descriptor(),
                                                              QSocketNotifier::Read)) {
        startUpRuntime_.end();
        QObject::connect(comeForwardWatch_.get(), &QSocketNotifier::activated, comeForwardWatch_.get(), [this] {
            bool asked = false;
            while (comeForwardSignals_.take()) asked = true;
            if (asked) application_->activateIgnoringOtherApps();
        });
        QObject::connect(signalWatch_.get(), &QSocketNotifier::activated, signalWatch_.get(),
                         [this] {
                             if (!terminationSignals_.take()) return;
                             // A further one waits, blocked, until the loop has ended.
                             signalWatch_->setEnabled(false);
                             application_->terminate();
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
    std::unique_ptr<OperationQueue> makeOperationQueue() override {
        return makeThreadOperationQueue();
    }

    std::optional<Path> applicationSupportDirectory() override { return supportFolder(); }

    std::optional<Path> homeDirectory() override { return homeFolder(); }

private:
    // Declared in the order they are made: the signals blocked before the application object starts
    // the toolkit's threads, the lock on the working directory (taken before anything was written
    // into it), the toolkit's runtime folder while it starts, the application object before everything that
    // needs it, and the watches on the signals, Qt objects, destroyed before the application object.
    // The requests to come to the front stay blocked for the life of the process, the ending
    // signals only until the event loop has ended.
    WatchedSignals terminationSignals_{SIGTERM, SIGINT, SIGHUP};
    WatchedSignals comeForwardSignals_{comeForwardSignal};
    const std::unique_ptr<files::FolderLock> runLock_;
    StartUpRuntimeFolder startUpRuntime_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<MainQueue> mainQueue_;
    std::unique_ptr<Queue> userInitiatedQueue_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Http> http_;
    std::unique_ptr<Workspace> workspace_;
    const std::unique_ptr<QSocketNotifier> signalWatch_;
    const std::unique_ptr<QSocketNotifier> comeForwardWatch_;
};

}  // namespace

// The request to come to the front is ignored before the lock is taken, so that no later launch can
// ever end this run with it; blocked, as the platform then blocks it, it still reaches the event loop.
std::unique_ptr<Platform> makeLinuxPlatform(const std::string& programName,
                                            const LinuxSettings& settings) {
    ::signal(comeForwardSignal, SIG_IGN);
    std::unique_ptr<files::FolderLock> runLock;
    if (const auto workingDirectory = workingDirectoryOf(settings.privateFolder)) {
        files::createDirectory(*workingDirectory);
        runLock = std::make_unique<files::FolderLock>(*workingDirectory, false);
        if (runLock->state() == files::FolderLock::State::heldElsewhere) {
            askToComeForward(*workingDirectory);
            return nullptr;
        }
    }
    return std::make_unique<LinuxPlatform>(programName, settings, std::move(runLock));
}

}  // namespace platform
