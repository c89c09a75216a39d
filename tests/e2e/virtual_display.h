#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

private:
    std::optional<Child> server_;
    std::string name_;
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace e2e
