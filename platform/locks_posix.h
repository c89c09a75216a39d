#pragma once

// The flock locks on one item as the kernel lists them in /proc/locks. Linux only; the stages never
// include this.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::posix {

struct ListedLock {
    int process;  // as this process's PID namespace sees it; 0 where it cannot
    bool waiting;  // asked for, not held
};

// Each line reads "ID: [->] FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END", "->" marking a
// waiter and the device numbers in hex. Nothing when the item or the list cannot be read.
inline std::vector<ListedLock> flocksOn(const std::filesystem::path& item) {
    std::vector<ListedLock> found;
    struct stat attributes {};
    if (::lstat(item.c_str(), &attributes) != 0) return found;
    const auto number = [](std::string_view text, int base, auto& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        return error == std::errc() && end == text.data() + text.size();
    };
    std::ifstream list("/proc/locks");
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string id;
        std::string kind;
        fields >> id >> kind;
        const bool waiting = kind == "->";
        if (waiting) fields >> kind;
        std::string mode;
        std::string access;
        std::string process;
        std::string where;
        fields >> mode >> access >> process >> where;
        const auto first = where.find(':');
        const auto second = first == std::string::npos ? first : where.find(':', first + 1);
        if (kind != "FLOCK" || second == std::string::npos) continue;
        const std::string_view text = where;
        unsigned major = 0;
        unsigned minor = 0;
        ino_t inode = 0;
        ListedLock lock{0, waiting};
        if (number(text.substr(0, first), 16, major) && number(text.substr(first + 1, second - first - 1), 16, minor) &&
            number(text.substr(second + 1), 10, inode) && number(std::string_view(process), 10, lock.process) &&
            major == major(attributes.st_dev) && minor == minor(attributes.st_dev) && inode == attributes.st_ino)
            found.push_back(lock);
    }
    return found;
}

}  // namespace platform::posix
