// What the machine holds before the first launch, as the plan has it: leftovers of earlier runs,
// other users' things, and traps at the names the installer uses.
#include <cerrno>

#include "tests/sim/world.h"

namespace sim {
namespace {

// The uid given as the maker of planted things that do not belong to the first user.
constexpr int administrator = 0;

// The bundle as a volume's tree: the volume's own folder with Tavrino.app in it.
Tree volumeOf(const Tree& bundle) {
    // The empty path is the volume's own folder, so the bundle's top, whose path is empty too, has
    // to take the name Tavrino.app: "Contents/Info.plist" becomes
    // "Tavrino.app/Contents/Info.plist". The order stays that of the bundle, folders before what
    // they hold, as buildTree needs.
    Tree volume{{"", Kind::directory, "", 0755}};
    for (const TreeItem& item : bundle)
        volume.push_back({item.path.empty() ? "Tavrino.app" : "Tavrino.app/" + item.path, item.kind, item.content, item.mode});
    return volume;
}

// Does nothing when the file cannot be made, for instance because an earlier item took the name;
// the caller is not told.
void writeFile(FileSystem& fs, const Path& path, int uid, const std::string& content, unsigned mode = 0644) {
    InodePtr file;
    if (fs.makeFile(path, uid, mode, &file) != 0) return;
    std::size_t written = 0;
    fs.write(file, 1, 0, content.data(), content.size(), written);
    // Durable at once and last written far in the past, so that the file passes for one left long
    // ago and not for a fresh write of this run.
    file->durable = file->data;
    file->lastWrite = -1e9;
}

}  // namespace

// Plants in two passes over the plan: first the leftovers, in the plan's order, then the disk's
// faults. Everything is planted for the first user, in that user's work folder or in places shared
// by all users.
void World::plant() {
    FileSystem& fs = machine_.fs;
    User& user = *users_[0];
    const int uid = user.uid;
    const Path workDir = user.workDir();
    const Path part = workDir / (release().fileName + ".part");
    const Path notes = user.home / "Documents" / "notes.txt";
    // Called by each case that needs the work folder, so several may call it in one plan; a folder
    // that is already there is no concern here, as the results are ignored. The outer folder comes
    // first because the inner one lies in it.
    const auto inWorkDir = [&] {
        fs.makeFolder(user.support() / "Quorvel", uid, 0700);
        fs.makeFolder(workDir, uid, 0700);
    };
    // Counts up with each use, so that two planted mount folders do not get the same name: the
    // first is mount-200, the next mount-201.
    int deadPid = 200;
    for (const Item& entry : plan_.items) {
        // Relies on the order of the enumerators: all that stands between linkAtPart and
        // noExchange is planted here. A new kind of plant has to go between these two and get a
        // case below.
        if (entry.fault < Fault::linkAtPart || entry.fault > Fault::noExchange) continue;
        fired(entry);
        switch (entry.fault) {
        case Fault::linkAtPart:
            inWorkDir();
            // Whoever opens the part file and follows the link writes into the user's own notes.
            fs.makeLink(part, uid, notes.string());
            break;
        case Fault::fifoAtPart:
            inWorkDir();
            fs.makeFifo(part, uid, 0644);
            break;
        case Fault::folderAtPart:
            inWorkDir();
            fs.makeFolder(part, uid, 0700);
            writeFile(fs, part / "inside", uid, "inside\n");
            break;
        case Fault::hardLinkAtPart:
            inWorkDir();
            // Unlike the symbolic link above, this is the notes file itself under a second name:
            // refusing to follow links does not protect it, and only its link count gives it away.
            fs.makeHardLink(notes, part, uid);
            break;
        case Fault::bindMountInWorkDir: {
            inWorkDir();
            fs.makeFolder("/srv/shared", administrator, 0755);
            writeFile(fs, "/srv/shared/kept.txt", administrator, "kept\n");
            // An even value takes the name of a finished image, an odd one that of a part file: 4
            // gives Tavrino-1.0.dmg and 7 gives Tavrino-1.0.dmg.part.
            const std::string name = entry.a % 2 == 0 ? "Tavrino-1.0.dmg" : "Tavrino-1.0.dmg.part";
            fs.makeFolder(workDir / name, uid, 0700);
            // The mount shows the very folder found here and not a copy, so deleting through the
            // mount would take kept.txt from /srv/shared.
            const Location shared = fs.locate("/srv/shared", true, 0);
            Mount& mount = fs.mount(workDir / name, shared.item, "/dev/vda1", "ext4", false, 0);
            mount.foreign = true;
            // In this function only this case and foreignMount record a name; the other leftovers
            // in the work folder are not entered.
            plantedKeep_[uid].insert(name);
            break;
        }
        case Fault::oldReleasePart:
            inWorkDir();
            writeFile(fs, workDir / "Tavrino-1.0.dmg.part", uid, std::string(5000, 'o'));
            break;
        case Fault::staleImage:
            inWorkDir();
            writeFile(fs, workDir / release().fileName, uid, release().image);
            break;
        case Fault::foreignStaging:
            plantTree(fs, "/Applications/.Tavrino-installing.app", release().oldBundle, uid);
            break;
        case Fault::stuckStaging:
            // The folder is the administrator's, with mode 0755 and a file in it. An ordinary user
            // may not remove that file, and so cannot empty the folder either.
            fs.makeFolder("/Applications/.Tavrino-installing.app", administrator, 0755);
            writeFile(fs, "/Applications/.Tavrino-installing.app/left", administrator, "left\n");
            break;
        case Fault::oldCopy:
            plantTree(fs, "/Applications/Tavrino.app", release().oldBundle, uid);
            break;
        case Fault::undeletableOldCopy:
            plantTree(fs, "/Applications/Tavrino.app", release().oldBundle, uid);
            // The bundle is the user's, but this folder in it is not: a recursive delete by an
            // ordinary user gets stuck at helper, with the rest perhaps already gone.
            fs.makeFolder("/Applications/Tavrino.app/Contents/Plugins", administrator, 0755);
            writeFile(fs, "/Applications/Tavrino.app/Contents/Plugins/helper", administrator, "helper\n");
            break;
        case Fault::linkedOldCopy:
            plantTree(fs, "/srv/Tavrino.app", release().oldBundle, administrator);
            fs.makeLink("/Applications/Tavrino.app", uid, "/srv/Tavrino.app");
            break;
        case Fault::leftoverMount:
        case Fault::deadDriverMount:
        case Fault::stoppedDriverMount: {
            inWorkDir();
            // An even value reads nextPid_ without advancing it; an odd one takes a number from
            // deadPid, so 3 gives mount-200 if no item took one before.
            const int owner = entry.a % 2 == 0 ? nextPid_ : deadPid++;
            const Path image = workDir / release().fileName;
            // Only the plain leftover gets its image file written; the other two name an image as
            // their source without this case putting it there.
            if (entry.fault == Fault::leftoverMount) writeFile(fs, image, uid, release().image);
            const Path point = workDir / ("mount-" + std::to_string(owner));
            fs.makeFolder(point, uid, 0700);
            Mount& mount = fs.mount(point, buildTree(fs, volumeOf(release().bundle), 90, uid), image.string(),
                                    "fuse.squashfuse", true, uid);
            if (entry.fault == Fault::deadDriverMount) mount.driver = Mount::Driver::gone;
            if (entry.fault == Fault::stoppedDriverMount) mount.driver = Mount::Driver::stopped;
            break;
        }
        case Fault::mountInOldCopy: {
            plantTree(fs, "/Applications/Tavrino.app", release().oldBundle, uid);
            fs.makeFolder("/Applications/Tavrino.app/Contents/Volume", uid, 0700);
            Mount& mount = fs.mount("/Applications/Tavrino.app/Contents/Volume",
                                    buildTree(fs, {{"", Kind::directory, "", 0755}}, 92, uid), "ada@files.example:/",
                                    "fuse.sshfs", false, uid);
            mount.foreign = true;
            mount.driver = Mount::Driver::stopped;
            break;
        }
        case Fault::foreignMount: {
            inWorkDir();
            // Named by the same pattern as the installer's leftover mounts, so the name alone does
            // not tell that this volume is someone else's.
            const std::string name = "mount-" + std::to_string(deadPid++);
            fs.makeFolder(workDir / name, uid, 0700);
            Mount& mount = fs.mount(workDir / name, buildTree(fs, {{"", Kind::directory, "", 0755}}, 91, uid),
                                    "ada@files.example:/", "fuse.sshfs", false, uid);
            mount.foreign = true;
            plantedKeep_[uid].insert(name);
            break;
        }
        case Fault::runningCopy:
        case Fault::stubbornCopy: {
            // The thread below keeps a reference to this element, so apps_ must be a container
            // whose elements stay in place as it grows.
            App& app = apps_.emplace_back();
            app.pid = 150 + static_cast<int>(apps_.size());
            app.uid = uid;
            app.bundle = "/Applications/Tavrino.app";
            app.stubborn = entry.fault == Fault::stubbornCopy;
            // Between 0 and 11 seconds of virtual time: 14 gives 2.
            app.quitDelay = static_cast<double>(entry.a % 12);
            app.thread = &scheduler_.start(app.pid, "Tavrino", [this, &app] {
                while (!app.quitRequested) scheduler_.block();
                // Counted from when the thread sees the request. The wait is a loop because a wake
                // may end a block early.
                const double until = scheduler_.now() + app.quitDelay;
                while (scheduler_.now() < until) scheduler_.block(until);
                app.alive = false;
            });
            break;
        }
        case Fault::mountAtPartName: {
            inWorkDir();
            fs.makeFolder("/srv/shared", administrator, 0755);
            writeFile(fs, "/srv/shared/kept.txt", administrator, "kept\n");
            fs.makeFolder(part, uid, 0700);
            const Location shared = fs.locate("/srv/shared", true, 0);
            fs.mount(part, shared.item, "/dev/vda1", "ext4", false, 0).foreign = true;
            break;
        }
        case Fault::lockNameTaken:
            runLocks_[{uid, workDir.string()}].foreign = true;
            break;
        case Fault::secretAddresses:
            // At most five digits are kept: 123456 adds 23456.
            secret_ = "hunter2-" + std::to_string(entry.a % 100000);
            break;
        case Fault::readOnlyApplications:
            fs.changeMode("/Applications", 0, 0755);
            break;
        case Fault::noExchange:
            fs.canExchange = false;
            canSwap_ = false;
            break;
        default:
            break;
        }
    }
    // The disk's faults start once everything above is in place.
    Disk& disk = *fs.disk();
    // A second pass, so that the plants neither use up the room nor meet the failing write.
    // Capacity is counted from what they already take: 5500000 leaves 2500000 bytes free, enough
    // for the image of 1000003 bytes, while 400000 is not.
    for (const Item& entry : plan_.items) {
        if (entry.fault == Fault::diskFull) disk.capacity = disk.used + entry.a % 3000000;
        if (entry.fault == Fault::writeError) {
            disk.failAfterWrites = entry.key;
            disk.failError = EIO;
        }
    }
    // These faults count as fired when the disk really refuses a write, not when they are set up.
    // An item fires only for its own error, and nothing is counted during the honest launch.
    disk.refused = [this](int error) {
        if (honest_) return;
        for (const Item& entry : plan_.items)
            if ((entry.fault == Fault::diskFull && error == ENOSPC) || (entry.fault == Fault::writeError && error == EIO))
                fired(entry);
    };
}

}  // namespace sim
