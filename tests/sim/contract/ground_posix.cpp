// The contract cases on this machine's file system, in a temporary folder.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tests/sim/contract/ground.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_mount.h"

namespace contract {
namespace {

namespace fs = std::filesystem;

// Plants through the standard library and plain system calls. The std::filesystem calls that make
// folders and links throw when they fail, so a case stops there; present() and mode() turn a
// failed look into a plain answer instead.
class PosixGround final : public Ground {
public:
    Path root() const override { return dir_.path(); }
    void folder(const Path& path) override { fs::create_directories(path); }
    void file(const Path& path, const std::string& bytes) override { testing_support::writeFile(path, bytes); }
    // The library takes the target first and the new link second. The target is not checked, so a
    // dangling link can be planted.
    void link(const Path& path, const std::string& target) override { fs::create_symlink(target, path); }
    void fifo(const Path& path) override { ::mkfifo(path.c_str(), 0600); }
    void hardLink(const Path& existing, const Path& path) override { fs::create_hard_link(existing, path); }
    bool bind(const Path& source, const Path& point) override {
        // Kept in the vector because the mount has to outlast this call; one that failed is kept
        // too, and ok() tells them apart.
        mounts_.push_back(std::make_unique<testing_support::TestMount>(source.string(), point, nullptr, MS_BIND));
        return mounts_.back()->ok();
    }
    std::optional<std::string> read(const Path& path) override {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream bytes;
        // An empty file inserts nothing and sets the stream's failbit, but str() still gives an
        // empty string, so it stays distinct from nullopt.
        bytes << in.rdbuf();
        return bytes.str();
    }
    bool present(const Path& path) override {
        std::error_code error;
        return fs::exists(fs::symlink_status(path, error));
    }
    unsigned mode(const Path& path) override {
        struct stat attributes {};
        // The mask drops the file type and keeps setuid, setgid and sticky: 0100644 becomes 0644.
        // A failed lstat gives 0, the same as an item without any bits.
        return ::lstat(path.c_str(), &attributes) == 0 ? attributes.st_mode & 07777 : 0;
    }

private:
    // Declared first, so that the mounts in it are gone before it is removed.
    testing_support::TempDir dir_;
    std::vector<std::unique_ptr<testing_support::TestMount>> mounts_;
};

}  // namespace

// Both grounds define this same function, so a test program links exactly one of them.
std::unique_ptr<Ground> makeGround() { return std::make_unique<PosixGround>(); }

}  // namespace contract
