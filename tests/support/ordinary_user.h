#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Root may remove and rename anything on an ordinary file system whatever the modes, so a folder
// the installer cannot change needs an installer that is not root. While this lives, a process
// running as root runs as nobody (real and effective user; the saved one stays root to switch
// back). Trees the installer must use have to be opened to everyone first: openToEveryone.
class AsOrdinaryUser {
public:
    AsOrdinaryUser();
    ~AsOrdinaryUser();
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

    // False when root could not become nobody (for example where that user is not mapped).
    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }

    static bool runningAsRoot();
    static void openToEveryone(const std::filesystem::path& root);
    static void handToNobody(const std::filesystem::path& path);

private:
    bool switched_ = false;
    bool ok_ = true;
    std::string reason_;
};

}  // namespace testing_support
