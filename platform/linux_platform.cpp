#include "linux_platform.h"

#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdlib>
#include <string>
#include <vector>

#include "application_qt.h"
#include "descriptor_posix.h"
#include "dispatch_qt.h"
#include "http_curl.h"
#include "queues_threads.h"
#include "workspace_linux.h"

namespace platform {
namespace {

// Threads of the user-initiated queue.
constexpr int userInitiatedThreads = 4;

// Qt warns when XDG_RUNTIME_DIR is unset. Points it, for this process only, at a folder of the
// user's own in the temporary folder; leaves it unset when that folder is not private.
void ensureRuntimeDirectory() {
    if (std::getenv("XDG_RUNTIME_DIR")) return;
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") +
                               "/install-tavrino-runtime-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != getuid() || (status.st_mode & 0777) != 0700) {
        return;
    }
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

std::unique_ptr<Application> makeApplication(const std::string& programName) {
    ensureRuntimeDirectory();
    return makeQtApplication(programName);
}

// The signals that end a run from outside, blocked and waiting in a signalfd for the event loop to
// read them, so no work runs in a signal handler. Made before any other thread starts, so every
// thread inherits the block and none takes the signals the ordinary way.
class TerminationSignals {
public:
    TerminationSignals() {
        ::sigemptyset(&signals_);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&signals_, signal);
        ::pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
        descriptor_.reset(::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
        // Never left blocked with nothing to read them: they would be lost for good.
        if (descriptor_.get() < 0) release();
    }
    ~TerminationSignals() { release(); }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    int descriptor() const { return descriptor_.get(); }

    // Takes one waiting signal; false when none waits.
    bool take() {
        signalfd_siginfo info{};
        return ::read(descriptor_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
    }

    // Main thread. From now on these signals act as they did before: by default, ending the process
    // at once. One that came while they were blocked acts now.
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

Path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return home;
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return {};
    }
    return found->pw_dir;
}

class LinuxPlatform final : public Platform {
public:
    LinuxPlatform(const std::string& programName, const LinuxSettings& settings)
        : application_(makeApplication(programName)),
          mainQueue_(makeQtMainQueue()),
          userInitiatedQueue_(makeThreadPoolQueue(userInitiatedThreads)),
          clock_(makeSystemClock()),
          http_(makeCurlHttp(settings.caFile)),
          workspace_(makeLinuxWorkspace()),
          signalWatch_(std::make_unique<QSocketNotifier>(terminationSignals_.descriptor(),
                                                         QSocketNotifier::Read)) {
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

    Path applicationSupportDirectory() override {
        if (const char* data = std::getenv("XDG_DATA_HOME"); data && Path(data).is_absolute()) {
            return data;
        }
        return homeFolder() / ".local" / "share";
    }

    Path homeDirectory() override { return homeFolder(); }

private:
    // Declared in the order they are made: the signals blocked before the application object starts
    // the toolkit's threads, the application object before everything that needs it, and the watch
    // on the signals, a Qt object, destroyed before the application object.
    TerminationSignals terminationSignals_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<MainQueue> mainQueue_;
    std::unique_ptr<Queue> userInitiatedQueue_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Http> http_;
    std::unique_ptr<Workspace> workspace_;
    const std::unique_ptr<QSocketNotifier> signalWatch_;
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(const std::string& programName,
                                            const LinuxSettings& settings) {
    return std::make_unique<LinuxPlatform>(programName, settings);
}

}  // namespace platform
