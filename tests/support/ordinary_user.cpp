/*
 * Swaps the process's user for the life of an object, with helpers that make files usable by that
 * other user. When not root, the constructor and handToNobody do nothing and ok() stays true.
 */
#include "tests/support/ordinary_user.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;

}  // namespace

AsOrdinaryUser::AsOrdinaryUser() {
    if (!runningAsRoot()) return;
    if (::setresuid(nobody, nobody, 0) != 0) {
        ok_ = false;
        reason_ = std::string("root could not become nobody: ") + std::strerror(errno);
        return;
    }
    switched_ = true;
}

AsOrdinaryUser::~AsOrdinaryUser() {
    // A destructor cannot report the failure, and later code would go on as the wrong user, so the
    // process ends.
    if (switched_ && ::setresuid(0, 0, 0) != 0) std::abort();
}

bool AsOrdinaryUser::runningAsRoot() { return ::geteuid() == 0; }

void AsOrdinaryUser::openToEveryone(const fs::path& root) {
    fs::permissions(root, fs::perms::all);
    // permissions() follows links, so changing one would change its target, which may lie outside
    // root.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
}

void AsOrdinaryUser::handToNobody(const fs::path& path) {
    if (runningAsRoot() && ::chown(path.c_str(), nobody, nobody) != 0)
        throw std::runtime_error("chown failed: " + std::string(std::strerror(errno)));
}

}  // namespace testing_support
