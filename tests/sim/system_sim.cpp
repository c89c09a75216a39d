// The platform's processes, processor query and mount table over the simulated machine.
#include <cerrno>
#include <cstring>

#include "platform/mounts.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/sim/machine.h"

namespace platform {

bool machineIsArm64() { return sim::machine().arm64; }

int processIdentifier() { return sim::machine().current().pid; }

bool isProcessRunning(int processIdentifier) {
    // Zero and negative numbers name no single process, so they are answered before the machine is
    // asked.
    if (processIdentifier <= 0) return false;
    const auto& running = sim::machine().processRunning;
    // An unset callback counts as nothing running; calling it would throw.
    return running && running(processIdentifier);
}

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments, std::stop_token stop) {
    sim::Machine& host = sim::machine();
    ProcessResult result;
    if (!host.current().alive || !host.runTool) {
        result.launchError = std::strerror(ECHILD);
        return result;
    }
    if (stop.stop_requested()) {
        result.launchError = std::strerror(ECANCELED);
        return result;
    }
    result = host.runTool(path, arguments, std::move(stop));
    // A tool that was not launched has its launchError, and `ending` stays as the runner left it.
    if (!result.launched) return result;
    const int status = result.terminationStatus;
    // A status above 128 is taken as 128 plus a signal: 137 gives "signal 9" with its name in
    // brackets, 3 gives "exit status 3".
    result.ending = status > 128 ? "signal " + std::to_string(status - 128) + " (" + ::strsignal(status - 128) + ")"
                                 : "exit status " + std::to_string(status);
    return result;
}

namespace mounts {

std::vector<Mount> current() {
    std::vector<Mount> table;
    for (const sim::Mount& mount : sim::machine().fs.mounts())
        table.push_back({mount.point, mount.source, mount.type, mount.readOnly, "0:" + std::to_string(mount.id)});
    return table;
}

// Aborting the volume's connection: its driver is then gone for every request, answering or not.
bool cutOff(const Path& point, const Path& source) {
    auto& table = sim::machine().fs.mounts();
    // Newest mount first, as it covers older ones on the same point: if that one is not FUSE or
    // has another source, nothing beneath it is tried.
    for (auto covering = table.rbegin(); covering != table.rend(); ++covering) {
        sim::Mount& mount = *covering;
        if (mount.point != point) continue;
        if (!mount.type.starts_with("fuse") || Path(mount.source) != source) return false;
        mount.driver = sim::Mount::Driver::gone;
        return true;
    }
    return false;
}

Path tablePath(const Path& path) {
    Path absolute = (Path("/") / path).lexically_normal();
    // "/a/b/" normalizes with its slash and so has no file name; taking the parent leaves "/a/b".
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    Path folder;
    // The last name stays unresolved, so a link or a mount at the path itself is not followed.
    const int error = sim::machine().fs.canonical(absolute.parent_path(), sim::machine().current().uid, folder);
    return error ? absolute : folder / absolute.filename();
}

}  // namespace mounts
}  // namespace platform
