#include "platform/workspace_linux.h"

#include "platform/descriptor_posix.h"
#include "platform/process_handle_posix.h"
#include "platform/spawn_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <plist/plist.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {

namespace {

namespace fs = std::filesystem;

// Larger property lists are not taken for bundle descriptions.
constexpr std::uintmax_t maximumInfoSize = 4 * 1024 * 1024;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// One string value of the bundle's Contents/Info.plist (XML or binary); nothing when the file is
// missing, too large or not a dictionary, or when the value is missing or not a string.
std::optional<std::string> infoString(const Path& bundle, const char* key) {
    const Path info = bundle / "Contents" / "Info.plist";
    std::error_code error;
    const auto size = fs::file_size(info, error);
    if (error || size == 0 || size > maximumInfoSize) return std::nullopt;
    std::ifstream in(info, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    const Plist root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    plist_t value = plist_dict_get_item(root.get(), key);
    if (!value || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    if (!text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

// The program file of a running process. One whose program file was deleted or replaced since
// it started reads as "PATH (deleted)" and is taken at PATH: a copy whose bundle was replaced by a
// newer one still counts as running, judged by the Info.plist now at that place. Zombies and
// kernel threads have no program file and give nothing.
std::optional<Path> executableOf(std::string_view processIdentifier) {
    std::error_code error;
    const Path target = fs::read_symlink(Path("/proc") / processIdentifier / "exe", error);
    if (error) return std::nullopt;
    std::string path = target.string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.erase(path.size() - deleted.size());
    return Path(path);
}

// The real user of a process, from the "Uid:" line of its status (real, effective, saved, file
// system); nothing when the process is gone.
std::optional<uid_t> realUserOf(std::string_view processIdentifier) {
    std::ifstream status(Path("/proc") / processIdentifier / "status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        const auto first = line.find_first_not_of(" \t", 4);
        if (first == std::string::npos) return std::nullopt;
        uid_t user = 0;
        const auto [end, error] = std::from_chars(line.data() + first, line.data() + line.size(), user);
        if (error != std::errc()) return std::nullopt;
        return user;
    }
    return std::nullopt;
}

// The nearest folder above the program whose name ends in ".app".
std::optional<Path> enclosingBundle(const Path& executable) {
    for (Path folder = executable.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        const std::string name = folder.filename().string();
        if (name.size() > 4 && name.ends_with(".app")) return folder;
    }
    return std::nullopt;
}

// A /proc entry named by a process identifier.
std::optional<int> processIdentifierNamed(std::string_view name) {
    int identifier = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), identifier);
    if (error != std::errc() || end != name.data() + name.size() || identifier <= 0) return std::nullopt;
    return identifier;
}

// A plain file name: no folder part, not "." or "..".
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Starts program in a session of its own, standard streams on /dev/null, no other descriptor of
// ours open in it, every signal at its default action and none blocked, working directory and
// environment inherited. Its identifier, or nothing when it could not be started.
std::optional<pid_t> spawnDetached(const Path& program) {
    posix::SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    posix::SpawnAttributes attributes(POSIX_SPAWN_SETSID);

    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, path.c_str(), actions.get(), attributes.get(), argv, environ) != 0)
        return std::nullopt;
    return child;
}

// Whether each bundle seen in one lookup has the identifier asked for.
using BundleMatches = std::map<Path, bool>;

// Whether the process that now has this /proc entry is one of our real user's copies of the bundle.
bool isCopy(std::string_view processIdentifier, const std::string& bundleIdentifier, BundleMatches& matches) {
    if (realUserOf(processIdentifier) != ::getuid()) return false;
    const auto executable = executableOf(processIdentifier);
    if (!executable) return false;
    const auto bundle = enclosingBundle(*executable);
    if (!bundle) return false;
    auto match = matches.find(*bundle);
    if (match == matches.end())
        match = matches.emplace(*bundle, infoString(*bundle, "CFBundleIdentifier") == bundleIdentifier).first;
    return match->second;
}

// A copy held by its process handle (pidfd), so that the quit request can never reach another
// process that took over the identifier after this one ended.
class ProcessApplication final : public RunningApplication {
public:
    ProcessApplication(int processIdentifier, posix::Descriptor process)
        : processIdentifier_(processIdentifier), process_(std::move(process)) {}

    int processIdentifier() const override { return processIdentifier_; }
    void terminate() override { posix::signalProcess(process_, SIGTERM); }

private:
    const int processIdentifier_;
    const posix::Descriptor process_;
};

class LinuxWorkspace final : public Workspace {
public:
    // Every process of our real user whose program lies in a bundle with this identifier, as the
    // user's session sees its own applications. Entries that vanish or cannot be read while the
    // list is made are skipped.
    std::vector<std::unique_ptr<RunningApplication>> runningApplications(const std::string& bundleIdentifier) override {
        std::vector<std::unique_ptr<RunningApplication>> found;
        BundleMatches bundleMatches;
        std::error_code error;
        for (fs::directory_iterator entry("/proc", error); !error && entry != fs::directory_iterator();
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            const auto identifier = processIdentifierNamed(name);
            if (!identifier || !isCopy(name, bundleIdentifier, bundleMatches)) continue;
            posix::Descriptor process = posix::openProcess(*identifier);
            if (process.get() < 0) continue;
            // The identifier may have passed to another process between the look and the open. Look
            // again with the handle held: while the held process lives, the identifier is its own.
            if (!isCopy(name, bundleIdentifier, bundleMatches) || posix::hasEnded(process)) continue;
            found.push_back(std::make_unique<ProcessApplication>(*identifier, std::move(process)));
        }
        return found;
    }

    // The completion runs on a detached thread of its own. When the application started, that
    // thread then waits for it, so an application that exits while we run never stays a zombie
    // of ours; if we exit first, it is handed to the system like any orphan.
    void openApplication(const Path& bundle, std::function<void(bool started)> completion) override {
        std::optional<pid_t> child;
        const auto executable = infoString(bundle, "CFBundleExecutable");
        if (executable && isPlainName(*executable)) child = spawnDetached(bundle / "Contents" / "MacOS" / *executable);
        std::thread([child, completion = std::move(completion)] {
            if (completion) completion(child.has_value());
            if (!child) return;
            while (::waitpid(*child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
};

}  // namespace

std::unique_ptr<Workspace> makeLinuxWorkspace() {
    return std::make_unique<LinuxWorkspace>();
}

}  // namespace platform
