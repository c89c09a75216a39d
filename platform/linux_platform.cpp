#include "linux_platform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "application_qt.h"
#include "dispatch_qt.h"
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

// The toolkit looks into the session's runtime folder as it starts, and makes a folder of its own
// in the temporary folder where the session names none. It is then shown, for that moment only, a
// private folder inside ours, which is removed once it has started; the variable is unset again,
// so that no program started later inherits it.
class StartUpRuntimeFolder {
public:
    explicit StartUpRuntimeFolder(const std::string& privateFolder) {
        const char* named = std::getenv("XDG_RUNTIME_DIR");
        const auto support = supportFolder();
        if ((named && named[0] != '\0') || privateFolder.empty() || !support) return;
        const Path parent = *support / privateFolder;
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        folder_ = parent / ("runtime-" + std::to_string(getpid()));
        std::filesystem::remove_all(folder_, error);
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
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }

private:
    Path folder_;
};

class LinuxPlatform final : public Platform {
public:
    LinuxPlatform(int& argc, char** argv, const LinuxSettings& settings)
        : startUpRuntime_(settings.privateFolder),
          application_(makeQtApplication(argc, argv)),
          mainQueue_(makeQtMainQueue()),
          userInitiatedQueue_(makeThreadPoolQueue(userInitiatedThreads)),
          clock_(makeSystemClock()),
          http_(makeCurlHttp(settings.caFile)),
          workspace_(makeLinuxWorkspace()) {
        startUpRuntime_.end();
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
    // Declared in the order they are made; the application object first, as the others need it.
    StartUpRuntimeFolder startUpRuntime_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<MainQueue> mainQueue_;
    std::unique_ptr<Queue> userInitiatedQueue_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Http> http_;
    std::unique_ptr<Workspace> workspace_;
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(int& argc, char** argv, const LinuxSettings& settings) {
    return std::make_unique<LinuxPlatform>(argc, argv, settings);
}

}  // namespace platform
