#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace contract {

using Path = std::filesystem::path;

// Where a contract case plants what it needs and reads what is left, on one file system: the
// machine's own, or the simulation's. Every case runs on both, as the same user (root), so the
// simulated file services answer as the real ones do.
class Ground {
public:
    virtual ~Ground() = default;
    // A fresh empty folder of the case's own.
    virtual Path root() const = 0;
    virtual void folder(const Path& path) = 0;
    virtual void file(const Path& path, const std::string& bytes) = 0;
    virtual void link(const Path& path, const std::string& target) = 0;
    virtual void fifo(const Path& path) = 0;
    virtual void hardLink(const Path& existing, const Path& path) = 0;
    // Binds the folder at source onto the folder at point; false where this machine cannot mount.
    virtual bool bind(const Path& source, const Path& point) = 0;
    // The bytes of the file at path, links followed; nothing when none can be read.
    virtual std::optional<std::string> read(const Path& path) = 0;
    // Whether anything is at path, a dangling link too.
    virtual bool present(const Path& path) = 0;
    // The permission bits of the item at path, links not followed.
    virtual unsigned mode(const Path& path) = 0;
};

// The ground of the test program's own backend.
std::unique_ptr<Ground> makeGround();

}  // namespace contract
