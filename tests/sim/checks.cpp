// The invariants checked after every step that changed anything, and when a run ends.
#include <algorithm>

#include "tests/sim/world.h"

namespace sim {

void World::checkStep() {
    if (machine_.fs.mutations == mutations_) return;
    mutations_ = machine_.fs.mutations;
    for (const auto& user : users_) checkPart(*user);
    checkApplications();
}

// The download holds the image from its first byte: a prefix of it, but for the bytes the server
// itself got wrong.
void World::checkPart(const User& user) {
    const std::string& image = release().image;
    for (const std::string& name : {release().fileName + ".part", release().fileName}) {
        const Location location = machine_.fs.locate(user.workDir() / name, false, 0);
        if (location.error || !location.item || location.mountRoot) continue;
        const Inode& file = *location.item;
        if (file.kind != Kind::file || !file.tracked || file.mismatches == 0) continue;
        std::int64_t excused = 0;
        for (const std::int64_t offset : user.corrupted) {
            const auto at = static_cast<std::size_t>(offset);
            if (at < file.data.size() && at < image.size() && file.data[at] != image[at]) ++excused;
        }
        if (user.pastTheEnd && file.data.size() > image.size())
            excused += static_cast<std::int64_t>(file.data.size() - image.size());
        if (file.mismatches <= excused) continue;
        std::size_t first = 0;
        while (first < file.data.size() && first < image.size() && file.data[first] == image[first]) ++first;
        violate("part-prefix", user.name + "'s " + name + " holds " + std::to_string(file.data.size()) +
                                   " bytes that are not the image's from byte " + std::to_string(first));
        return;
    }
}

// Tavrino.app is the whole old copy or the whole new one, and never missing where a copy was.
void World::checkApplications() {
    FileSystem& fs = machine_.fs;
    for (Destination& destination : destinations_) {
        const Path copy = destination.folder / "Tavrino.app";
        const Location location = fs.locate(copy, false, 0);
        if (location.error == ENOENT || (!location.error && !location.item)) {
            if (destination.hadCopy && canSwap_) violate("app-whole", copy.string() + " is missing where a copy was");
            continue;
        }
        if (location.error) continue;
        const Inode& item = *location.item;
        if (item.kind == Kind::symlink && !destination.oldLink.empty() && item.target == destination.oldLink) continue;
        if (item.kind == Kind::directory && !location.mountRoot) {
            const auto tree = readTree(fs, copy);
            if (tree && *tree == release().bundle) {
                destination.hadCopy = true;
                continue;
            }
            if (tree && destination.old && *tree == *destination.old) continue;
            // Where names cannot be swapped, the old copy is removed before the new one moves in:
            // what is there may be part of either, never a mix of the two.
            const auto within = [&](const std::optional<Tree>& whole) {
                return whole && std::all_of(tree->begin(), tree->end(), [&](const TreeItem& entry) {
                    return std::find(whole->begin(), whole->end(), entry) != whole->end();
                });
            };
            if (tree && !canSwap_ && (within(release().bundle) || within(destination.old))) continue;
        }
        std::string differs;
        if (item.kind == Kind::directory) {
            const auto tree = readTree(fs, copy);
            for (const TreeItem& entry : release().bundle) {
                const bool same = tree && std::find(tree->begin(), tree->end(), entry) != tree->end();
                if (!same) differs += (differs.empty() ? "" : ", ") + (entry.path.empty() ? std::string(".") : entry.path);
            }
        }
        violate("app-whole", copy.string() + " is neither the whole old copy nor the whole new one" +
                                 (differs.empty() ? std::string() : " (unlike the new one at " + differs + ")"));
        return;
    }
}

void World::checkWorkDirAfterInstall(const Process& process) {
    for (const auto& [pid, other] : processes_)
        if (other.get() != &process && other->user == process.user && other->state.alive) return;
    std::vector<std::string> names;
    if (machine_.fs.readFolder(process.user->workDir(), 0, names) != 0) return;
    const auto& keep = plantedKeep_[process.user->uid];
    std::string left;
    for (const std::string& name : names) {
        if (name == "install.log" || name == "install.log.1" || keep.count(name) != 0) continue;
        left += (left.empty() ? "" : ", ") + name;
    }
    if (!left.empty()) violate("workdir-clean", "after the install of pid " + std::to_string(process.pid) + ", " +
                                                    process.user->workDir().string() + " still holds " + left);
}

}  // namespace sim

namespace sim {

// The addresses a run goes through may carry a password or a token: the log never holds either.
void World::checkNoSecret(const User& user) {
    if (secret_.empty()) return;
    for (const char* name : {"install.log", "install.log.1"}) {
        const Location log = machine_.fs.locate(user.workDir() / name, false, 0);
        if (log.error || !log.item || log.item->kind != Kind::file) continue;
        if (log.item->data.find(secret_) != std::string::npos)
            violate("no-secret", user.workDir().string() + "/" + name + " holds a password or token of an address");
    }
}

}  // namespace sim
