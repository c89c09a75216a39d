#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// An X server of its own (Xvfb, no window manager) for the cases that need the alert answered: an
// offscreen window cannot be reached from outside the process.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& folder);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // The DISPLAY value, e.g. ":5".
    const std::string& name() const { return name_; }

    // Waits at most timeout for an alert (a mapped top-level window transient for another one),
    // gives it the input focus and sends it a press and release of the key (an X keysym name, such
    // as "Return" or "Escape"), again each second while the alert stays. True once an alert went
    // away after a key.
    bool pressKeyInAlert(const std::string& key, milliseconds timeout);
    // Waits at most timeout for an alert to be mapped.
    bool awaitAlert(milliseconds timeout);
    // Whether the topmost mapped top-level window is an alert.
    bool alertOnTop();

    // The owners (_NET_WM_PID) of the mapped top-level windows that name one, bottom to top.
    std::vector<pid_t> windowOwners();
    // Maps a window of this process above every other one.
    void cover();
    // Gives the input focus to the mapped top-level window of owner and sends it a press and release
    // of the key with Control held. False when owner has no such window.
    bool pressControlKey(pid_t owner, const std::string& key);

private:
    std::optional<Child> server_;
    std::string name_;
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace e2e
