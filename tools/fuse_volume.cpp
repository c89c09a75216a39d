#include "tools/fuse_volume.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>

#include "platform/descriptor_posix.h"
#include "platform/mounts.h"
#include "platform/process_handle_posix.h"
#include "platform/process.h"

namespace tools::volume {
namespace {

namespace mounts = platform::mounts;
using platform::posix::Descriptor;

constexpr const char* squashfuse = "/usr/bin/squashfuse";
constexpr const char* fusermount = "/usr/bin/fusermount3";
constexpr std::string_view volumeType = "fuse.squashfuse";
constexpr auto driverExitGrace = std::chrono::seconds(1);
constexpr auto driverExitTimeout = std::chrono::seconds(5);

bool succeeded(const platform::ProcessResult& result) {
    return result.launched && result.terminationStatus == 0;
}

std::string reasonOf(const platform::ProcessResult& result, const char* program) {
    if (!result.launched) return std::string("cannot run ") + program + ": " + result.launchError;
    return trimmed(result.output);
}

// A process's command line, its arguments each ended by a NUL; "" once it has gone or is going,
// which /proc reports as an error on the read.
std::string commandLineOf(const std::string& pid) {
    const Descriptor in(::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    std::string line;
    char buffer[4096];
    for (ssize_t got; in.get() >= 0 && (got = ::read(in.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line;
}

// What a driver started by attach serves: the image and the mount point, its last two arguments.
struct Served {
    fs::path image;
    fs::path point;
};

// What a driver's command line says it serves; nothing for another program.
std::optional<Served> servedBy(const std::string& commandLine) {
    const std::string program = std::string(squashfuse) + '\0';
    if (!commandLine.starts_with(program) || !commandLine.ends_with('\0')) return std::nullopt;
    const std::vector<std::string> arguments = split(commandLine.substr(0, commandLine.size() - 1), '\0');
    if (arguments.size() < 3) return std::nullopt;
    return Served{arguments[arguments.size() - 2], arguments.back()};
}

// Calls found with the process id of each running driver whose service passes accepts.
void forEachDriver(const std::function<bool(const Served&)>& accepts, const std::function<void(pid_t)>& found) {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto served = servedBy(commandLineOf(pid));
        if (served && accepts(*served)) found(static_cast<pid_t>(std::stol(pid)));
    }
}

// Handles on the drivers of mount: those serving its image (the source the table names) at its mount
// point, in whatever mount namespace, opened before the unmount so that none can be of a later
// process that took the same number. A driver of another image is none of them, wherever it serves.
std::vector<Descriptor> driversServing(const mounts::Mount& mount) {
    const auto serves = [&](const Served& served) { return served.image == mount.source && served.point == mount.point; };
    std::vector<Descriptor> drivers;
    forEachDriver(serves, [&](pid_t pid) {
        Descriptor handle = platform::posix::openProcess(pid);
        const auto served = servedBy(commandLineOf(std::to_string(pid)));
        if (handle.get() >= 0 && served && serves(*served)) drivers.push_back(std::move(handle));
    });
    return drivers;
}

// The value of a FUSE mount option: a comma or backslash in it is taken literally.
std::string optionValue(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == ',' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Whether every process has ended by the deadline.
bool allEnded(const std::vector<Descriptor>& processes, std::chrono::steady_clock::time_point deadline) {
    for (const Descriptor& process : processes) {
        pollfd ended{process.get(), POLLIN, 0};
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int polled = ::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (polled == 1) break;
            if (polled == 0 || errno != EINTR) return false;
        }
    }
    return true;
}

// A driver outlives the unmount when a mount namespace made while the volume was mounted holds a
// copy of it, or when it has been stopped; detaching by force ends it then, a stopped one once it
// is continued. Its volume is gone from here either way.
void endDrivers(const std::vector<Descriptor>& drivers) {
    if (allEnded(drivers, std::chrono::steady_clock::now() + driverExitGrace)) return;
    for (const Descriptor& driver : drivers) {
        platform::posix::signalProcess(driver, SIGTERM);
        platform::posix::signalProcess(driver, SIGCONT);
    }
    if (!allEnded(drivers, std::chrono::steady_clock::now() + driverExitTimeout))
        std::cerr << "hdiutil: the volume is unmounted, but its driver has not exited\n";
}

}  // namespace

std::vector<pid_t> driversBelow(const fs::path& folder) {
    std::vector<pid_t> found;
    forEachDriver([&](const Served& served) { return mounts::isWithin(served.point, folder); },
                  [&](pid_t pid) { found.push_back(pid); });
    return found;
}

void attach(const fs::path& image, const fs::path& mountPoint) {
    const fs::path where = mounts::tablePath(mountPoint);
    if (mounts::at(mounts::current(), where)) throw Failure("something is mounted at " + where.string() + " already");
    std::error_code error;
    // Anything but a regular file could keep the driver waiting on its first read.
    if (const auto status = fs::status(image, error); !error && !fs::is_regular_file(status))
        throw Failure(image.string() + " is not a regular file");
    if (const auto status = fs::symlink_status(where, error); fs::exists(status) && !fs::is_directory(status))
        throw Failure(where.string() + " is not a folder");

    // squashfuse mounts before it leaves for the background, so its exit means the mount is there or
    // was refused; its own words say why. The table names the image as the volume's source.
    const fs::path served = fs::canonical(image, error);
    if (error) throw Failure("cannot find " + image.string() + ": " + error.message());
    const auto mounted = platform::runProcess(
        squashfuse, {"-o", "ro,subtype=squashfuse,fsname=" + optionValue(served.string()), served.string(), where.string()});
    if (!succeeded(mounted))
        throw Failure("squashfuse did not mount " + image.string() + " at " + where.string() + ": " +
                      reasonOf(mounted, squashfuse));
    const auto mount = mounts::at(mounts::current(), where);
    if (!mount || mount->type != volumeType) throw Failure("squashfuse left nothing mounted at " + where.string());
}

void detach(const fs::path& mountPoint) {
    const fs::path where = mounts::tablePath(mountPoint);
    const auto mount = mounts::at(mounts::current(), where);
    if (!mount) throw Failure("no image is attached at " + where.string());
    if (mount->type != volumeType)
        throw Failure(where.string() + " holds a mount of type " + mount->type + ", not an attached image");

    const std::vector<Descriptor> drivers = driversServing(*mount);
    const auto unmounted = platform::runProcess(fusermount, {"-u", where.string()});
    bool lazily = false;
    if (!succeeded(unmounted)) {
        const auto lazy = platform::runProcess(fusermount, {"-u", "-z", where.string()});
        if (!succeeded(lazy))
            throw Failure("fusermount3 could not unmount " + where.string() + ": " + reasonOf(unmounted, fusermount) +
                          "; lazily: " + reasonOf(lazy, fusermount));
        lazily = true;
    }
    if (mounts::at(mounts::current(), where)) throw Failure("a mount remains at " + where.string());
    // A lazily unmounted volume's driver serves the files still open on it until they are closed.
    if (!lazily) endDrivers(drivers);
}

}  // namespace tools::volume
