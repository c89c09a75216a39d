#pragma once

// The locks on one item as the kernel lists them in /proc/locks. Linux only; the stages never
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
    int process;  // as this process's PID namespace sees it; 0 where it cannot, -1 for a lock of an
                  // open file description (OFDLCK), which no process owns
    bool waiting;  // asked for, not held
    std::string kind = "FLOCK";  // "FLOCK", "POSIX", "OFDLCK", ...
};

// Each line reads "ID: [-> ...] KIND ADVISORY|MANDATORY READ|WRITE PID MAJOR:MINOR:INODE START END",
// "->" marking a waiter and the device numbers in hex. A lock whose owner this process's PID
// namespace cannot see is left out by the kernel. Nothing when the list cannot be read.
inline std::vector<ListedLock> locksOn(dev_t device, ino_t inode) {
    std::vector<ListedLock> found;
    const auto number = [](std::string_view text, int base, auto& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        return error == std::errc() && end == text.data() + text.size();
    };
    std::ifstream list("/proc/locks");
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string id;
        ListedLock lock{0, false};
        fields >> id >> lock.kind;
        while (lock.kind == "->") {
            lock.waiting = true;
            fields >> lock.kind;
        }
        std::string mode;
        std::string access;
        std::string process;
        std::string where;
        fields >> mode >> access >> process >> where;
        const auto first = where.find(':');
        const auto second = first == std::string::npos ? first : where.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view text = where;
        unsigned major = 0;
        unsigned minor = 0;
        ino_t listed = 0;
        if (number(text.substr(0, first), 16, major) && number(text.substr(first + 1, second - first - 1), 16, minor) &&
            number(text.substr(second + 1), 10, listed) && number(std::string_view(process), 10, lock.process) &&
            major == major(device) && minor == minor(device) && listed == inode)
            found.push_back(std::move(lock));
    }
    return found;
}

}  // namespace platform::posix
