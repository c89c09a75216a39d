#include "platform/temporary_folder.h"

#include <errno.h>
#include <stdlib.h>

#include <iostream>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder(const std::string& name, const Path& parent) {
    std::string pattern = (parent / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder in " + parent.string());
    path_ = pattern;
}

// A folder the walk cannot open is one the removal cannot go into either.
TemporaryFolder::~TemporaryFolder() {
    std::error_code walk;
    // Links to folders are not followed; a folder is opened up before the walk goes into it.
    for (fs::recursive_directory_iterator entry(path_, walk), end; !walk && entry != end; entry.increment(walk)) {
        if (files::isMountPoint(entry->path())) {
            std::cerr << program_invocation_short_name << ": " << entry->path().string()
                      << " is still mounted; it is left as it is\n";
            return;
        }
        std::error_code ignored;
        if (files::kindOf(entry->path()) == files::ItemKind::directory)
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                            ignored);
    }
    files::removeItem(path_);
}

}  // namespace platform
