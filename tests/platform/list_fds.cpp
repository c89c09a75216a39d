// Prints the number of every descriptor open in this process, one a line, leaving out the one it
// lists them with.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return 1;
    const std::string own = std::to_string(::dirfd(listing));
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != own) std::printf("%s\n", name.c_str());
    }
    ::closedir(listing);
    return 0;
}
