// The system tools as the installer runs them: hdiutil attaching the image's volume and detaching
// it, codesign accepting only the release's signed bundle for its team, and ditto copying one item
// at a time. Each runs on the thread that runs it, as a child that dies with it.
#include <cerrno>
#include <cstring>

#include "app/config.h"
#include "install/bundle_check.h"
#include "platform/mounts.h"
#include "tests/sim/world.h"

namespace sim {
namespace {

// Statuses as a shell gives them for a signal, 137 for SIGKILL and 143 for SIGTERM; runProcess
// words anything above 128 as a signal.
constexpr int killedStatus = 128 + 9;
constexpr int terminatedStatus = 128 + 15;
constexpr int volumeDevice = 100;

// Even a failing tool counts as launched here; one that could not start is reported through
// launchError in runTool instead.
platform::ProcessResult ended(int status, std::string output = {}) {
    platform::ProcessResult result;
    result.launched = true;
    result.terminationStatus = status;
    result.output = std::move(output);
    return result;
}

}  // namespace

// A pause of the tool's own; false when it was stopped meanwhile.
bool World::toolPause(double seconds, std::stop_token& stop) {
    Thread* self = scheduler_.current();
    const double until = scheduler_.now() + seconds;
    // Without this wake a stop would go unnoticed until the deadline, and a pause of
    // Scheduler::never would not return. The callback unregisters when the function returns, so it
    // cannot wake the thread from a later sleep.
    const std::stop_callback wake(stop, [this, self] {
        if (self) scheduler_.wake(*self);
    });
    while (!stop.stop_requested() && scheduler_.now() < until) scheduler_.block(until);
    return !stop.stop_requested();
}

platform::ProcessResult World::runTool(const std::string& path, const std::vector<std::string>& arguments,
                                       std::stop_token stop) {
    const Path tool(path);
    // A path outside the tool folder fails as a missing file would, before the run is counted.
    if (tool.parent_path() != Path(toolDir)) {
        platform::ProcessResult result;
        result.launchError = std::strerror(ENOENT);
        return result;
    }
    const std::string name = tool.filename().string();
    std::string which = name;
    if (name == "hdiutil" && !arguments.empty()) which += " " + arguments[0];
    // Runs are numbered from 0 for each tool, hdiutil's attach and detach apart, and across all
    // processes of the world. The number is the key faults are looked up by, so the third attach
    // takes the fault of key 2 whoever runs it.
    const int run = toolRuns_[which]++;
    note("tool " + which + " (run " + std::to_string(run) + ")");
    Process* caller = callingProcess();
    // Called just for the tool being dispatched, since finding a fault also marks it as fired.
    const auto faultFor = [&](Fault first, Fault last) -> const Item* {
        const Item* found = itemIn(first, last, run);
        if (!found) return nullptr;
        fired(*found);
        if (caller && (found->fault == Fault::attachHangs || found->fault == Fault::codesignHangs ||
                       found->fault == Fault::dittoHangs)) {
            // A tool that hangs holds the run until the user gives up and quits.
            caller->quitAt = scheduler_.now() + 30 + static_cast<double>(found->a % 90);
            // The quit comes after 30 seconds plus `a` modulo 90, so 40 for an `a` of 100; the 300
            // cover that wait and the ending after it.
            caller->allowedSeconds += 300;
            // The user's thread sleeps without a deadline while no quit is set and must be woken
            // to read the new time.
            if (caller->userAgent) scheduler_.wake(*caller->userAgent);
        }
        return found;
    };
    // The range follows the order of the enumerators, so a new attach fault belongs between these
    // two.
    if (which == "hdiutil attach") return attach(arguments, faultFor(Fault::attachFails, Fault::bundleMissing), stop);
    if (which == "hdiutil detach") return detach(arguments, faultFor(Fault::detachFails, Fault::detachFails));
    if (name == "codesign") return codesign(arguments, faultFor(Fault::codesignFails, Fault::codesignKilled), stop);
    if (name == "ditto") return ditto(arguments, faultFor(Fault::dittoFails, Fault::dittoKilled), stop);
    violate("platform-contract", "a tool the installer does not use: " + path);
    return ended(1);
}

platform::ProcessResult World::attach(const std::vector<std::string>& arguments, const Item* fault, std::stop_token stop) {
    // The size is checked first, as the image and the mount point are read from places 1 and 6 to
    // rebuild the one command line accepted.
    if (arguments.size() != 7 || attachArguments(arguments[1], arguments[6]) != arguments) {
        violate("platform-contract", "hdiutil attach with another command line");
        return ended(1, "usage");
    }
    if (!toolPause(0.3, stop)) return ended(terminatedStatus);
    FileSystem& fs = machine_.fs;
    const int uid = machine_.current().uid;
    // The mount table's form of the path, so that comparing it with mount points works when a
    // folder above it is a link.
    const Path where = platform::mounts::tablePath(arguments[6]);
    if (Process* caller = callingProcess(); caller && !platform::mounts::isWithin(where, caller->user->workDir()))
        violate("outside", "a volume attached at " + where.string() + ", outside the working directory");
    // Returns false with nothing mounted when the point is taken or is no folder, or when the
    // image is not a complete, undamaged copy of the release's.
    const auto mountVolume = [&](bool withBundle) -> bool {
        for (const Mount& mount : fs.mounts())
            if (mount.point == where) return false;
        Attributes image;
        if (fs.stat(arguments[1], uid, image) != 0 || image.kind != Kind::file) return false;
        Attributes point;
        if (fs.lstat(where, uid, point) != 0 || point.kind != Kind::directory) return false;
        const Location file = fs.locate(arguments[1], true, uid);
        if (!file.item || file.item->mismatches != 0 || file.item->data.size() != release().image.size()) return false;
        Tree volume{{"", Kind::directory, "", 0755}};
        if (withBundle) {
            // The bundle's root item has an empty path and becomes Tavrino.app itself; its other
            // items go beneath it.
            for (const TreeItem& item : release().bundle)
                volume.push_back({item.path.empty() ? "Tavrino.app" : "Tavrino.app/" + item.path, item.kind, item.content, item.mode});
        } else {
            volume.push_back({"Read Me.txt", Kind::file, "nothing to see\n", 0644});
        }
        Path source;
        if (fs.canonical(arguments[1], uid, source) != 0) return false;
        const int device = volumeDevice + static_cast<int>(fs.mounts().size());
        // The canonical source and the fuse type are what cutOff goes by; detach goes by the type.
        const Mount& made = fs.mount(where, buildTree(fs, volume, device, uid), source.string(), "fuse.squashfuse", true, uid);
        // Kept so that checkEnded can tell whether the process left its volume attached.
        if (Process* caller = callingProcess()) caller->attached.push_back(made.id);
        note("attached " + source.string() + " at " + where.string());
        return true;
    };
    if (fault) {
        switch (fault->fault) {
        case Fault::attachFails:
            return ended(1, "hdiutil: attach failed - not recognized");
        case Fault::attachHangs:
            toolPause(Scheduler::never, stop);
            return ended(terminatedStatus);
        case Fault::attachKilled:
            // Killed after mounting for an even `a`, before it for an odd one: the status alone
            // does not tell the caller whether a volume is there.
            if (fault->a % 2 == 0) mountVolume(true);
            return ended(killedStatus);
        case Fault::bundleMissing:
            return ended(mountVolume(false) ? 0 : 1);
        default:
            break;
        }
    }
    if (!mountVolume(true)) return ended(1, "hdiutil: attach failed");
    return ended(0, "/dev/disk4\t\t" + where.string() + "\n");
}

platform::ProcessResult World::detach(const std::vector<std::string>& arguments, const Item* fault) {
    if (arguments.size() != 3 || detachArguments(arguments[1]) != arguments) {
        violate("platform-contract", "hdiutil detach with another command line");
        return ended(1, "usage");
    }
    // A token without a source cannot be stopped, so the detach takes its full time.
    std::stop_token none;
    toolPause(0.2, none);
    if (fault) {
        // The volume may now outlive the process, which excuses it from the checks on volumes and
        // the working folder in checkEnded.
        if (Process* caller = callingProcess()) caller->detachFailed = true;
        return ended(1, "hdiutil: detach failed - Resource busy");
    }
    FileSystem& fs = machine_.fs;
    const Path where = platform::mounts::tablePath(arguments[1]);
    // The last match is kept, being the topmost when mounts are stacked on one point.
    Mount* found = nullptr;
    for (Mount& mount : fs.mounts())
        if (mount.point == where) found = &mount;
    if (!found) return ended(1, "hdiutil: detach failed - no image is attached");
    if (found->type != "fuse.squashfuse") return ended(1, "hdiutil: detach failed - not an attached image");
    if (found->foreign) violate("outside", "a volume the installer did not attach was detached: " + where.string());
    note("detached " + where.string());
    fs.unmount(found->id);
    return ended(0);
}

platform::ProcessResult World::codesign(const std::vector<std::string>& arguments, const Item* fault, std::stop_token stop) {
    if (arguments.size() != 6 || verifyArguments(teamID, arguments[5]) != arguments) {
        violate("platform-contract", "codesign with another command line");
        return ended(1, "usage");
    }
    if (!toolPause(0.5, stop)) return ended(terminatedStatus);
    if (fault) {
        switch (fault->fault) {
        case Fault::codesignFails:
            return ended(3, arguments[5] + ": a sealed resource is missing or invalid");
        case Fault::codesignHangs:
            toolPause(Scheduler::never, stop);
            return ended(terminatedStatus);
        case Fault::codesignKilled:
            return ended(killedStatus);
        default:
            break;
        }
    }
    FileSystem& fs = machine_.fs;
    Attributes bundle;
    // Looked at without following links: a link to a good bundle is refused.
    if (fs.lstat(arguments[5], machine_.current().uid, bundle) != 0 || bundle.kind != Kind::directory)
        return ended(1, arguments[5] + ": code object is not signed at all");
    const auto tree = readTree(fs, arguments[5]);
    // The whole tree has to match, and the requirement has to be the release team's: the check of
    // the command line compares with `teamID`, which may have been set otherwise.
    if (!tree || *tree != release().bundle || signingRequirement(release().team) != arguments[4])
        return ended(3, arguments[5] + ": does not satisfy its designated Requirement");
    return ended(0, arguments[5] + ": valid on disk\n");
}

// As the stand-in copies: every item reached through the folder that holds it, the destination's
// folders through the descriptors of the ones it made, so that a copy goes on into the folder it
// made even once another has taken its name. A folder gets its mode once its contents are in.
platform::ProcessResult World::ditto(const std::vector<std::string>& arguments, const Item* fault, std::stop_token stop) {
    if (arguments.size() != 2 || arguments[0].empty() || arguments[1].empty()) {
        violate("platform-contract", "ditto with another command line");
        return ended(1, "usage");
    }
    FileSystem& fs = machine_.fs;
    const int uid = machine_.current().uid;
    // An `a` of 27 gives 3: three items are copied and the fourth fails. Without a fault, -1
    // matches no count, and a tree with no more items than the number is copied in full.
    const std::int64_t stopAfter = fault ? fault->a % 12 : -1;
    std::int64_t copied = 0;
    int status = 0;
    std::string failure;
    struct Place {
        InodePtr folder;
        int mount;
        std::string name;
    };
    std::function<bool(const Path&, const Place&)> copy = [&](const Path& from, const Place& to) -> bool {
        if (fault && copied == stopAfter) {
            if (fault->fault == Fault::dittoHangs) toolPause(Scheduler::never, stop);
            status = fault->fault == Fault::dittoKilled ? killedStatus : fault->fault == Fault::dittoHangs ? terminatedStatus : 1;
            failure = "ditto: " + to.name + ": No space left on device";
            return false;
        }
        ++copied;
        Attributes item;
        if (fs.lstat(from, uid, item) != 0) {
            status = 1;
            failure = "ditto: cannot read " + from.string();
            return false;
        }
        const Location source = fs.locate(from, false, uid);
        // A real bundle is a thousand times larger: each item takes the time a part of it would.
        const std::int64_t bytes = item.kind == Kind::file ? item.size : 0;
        // A base of 10 ms, up to 49 ms at random and a second per million bytes: half a million
        // bytes with a draw of 20 take 0.53 s.
        if (!toolPause(0.01 + static_cast<double>(choices_.below(50)) / 1000 + static_cast<double>(bytes) / 1e6, stop)) {
            status = terminatedStatus;
            return false;
        }
        InodePtr made;
        int error = 0;
        switch (item.kind) {
        case Kind::directory: {
            // Made with 0700 so that its contents can be added, as the item's own mode may forbid
            // writing. A break on an error leaves the switch for the common report below.
            if ((error = fs.makeIn(to.folder, to.mount, to.name, Kind::directory, uid, 0700, {}, made)) != 0) break;
            std::vector<std::string> names;
            if ((error = fs.readFolder(from, uid, names)) != 0) break;
            // A failure deeper down has set `status` already, so it is passed up as it is.
            for (const std::string& name : names)
                if (!copy(from / name, Place{made, to.mount, name})) return false;
            error = fs.changeModeOf(made, to.mount, uid, item.mode & 07777);
            break;
        }
        case Kind::file: {
            if ((error = fs.makeIn(to.folder, to.mount, to.name, Kind::file, uid, 0600, {}, made)) != 0) break;
            std::size_t written = 0;
            const std::string content = source.item->data;
            error = fs.write(made, to.mount, 0, content.data(), content.size(), written);
            if (error == 0) error = fs.changeModeOf(made, to.mount, uid, item.mode & 07777);
            break;
        }
        case Kind::symlink:
            error = fs.makeIn(to.folder, to.mount, to.name, Kind::symlink, uid, 0777, source.item->target, made);
            break;
        case Kind::fifo:
            error = EINVAL;
            break;
        }
        if (error != 0) {
            status = 1;
            failure = "ditto: " + to.name + ": " + std::strerror(error);
            return false;
        }
        return true;
    };
    const Path destination(arguments[1]);
    // The destination's folder must exist, and links on the way to it are followed. What was
    // copied before a failure is left in it.
    const Location parent = fs.locate(destination.parent_path(), true, uid);
    if (parent.error || !isFolder(parent.item)) return ended(1, "ditto: cannot open " + destination.parent_path().string());
    if (!copy(arguments[0], Place{parent.item, parent.mount, destination.filename().string()})) return ended(status, failure);
    return ended(0);
}

}  // namespace sim
