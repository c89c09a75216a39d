// The contract cases on the simulated machine's file system, as its administrator.
#include "tests/sim/contract/ground.h"
#include "tests/sim/machine.h"
#include "tests/sim/release.h"

namespace contract {
namespace {

// Acts as uid 0 in each call. The error numbers of the planting calls are dropped, so a plant that
// failed shows only when the case looks for it.
class SimGround final : public Ground {
public:
    // The clock handed to the machine stands at 0, so a case cannot wait for time to pass.
    SimGround() : machine_(sim::release().image, [] { return 0.0; }) {
        machine_.ambient.pid = 1;
        machine_.ambient.uid = 0;
        machine_.fs.makeFolder("/contract", 0, 0755);
    }
    Path root() const override { return "/contract"; }
    void folder(const Path& path) override {
        Path made;
        // makeFolder makes one level only, so each prefix is tried in turn: for /contract/a/b that
        // is /, /contract, /contract/a and /contract/a/b. Those already there answer EEXIST, which
        // is ignored.
        for (const Path& part : path) {
            made /= part;
            machine_.fs.makeFolder(made, 0, 0755);
        }
    }
    void file(const Path& path, const std::string& bytes) override {
        sim::InodePtr made;
        // A path that is already taken keeps its old bytes.
        if (machine_.fs.makeFile(path, 0, 0644, &made) != 0) return;
        std::size_t written = 0;
        machine_.fs.write(made, 1, 0, bytes.data(), bytes.size(), written);
    }
    void link(const Path& path, const std::string& target) override { machine_.fs.makeLink(path, 0, target); }
    void fifo(const Path& path) override { machine_.fs.makeFifo(path, 0, 0600); }
    void hardLink(const Path& existing, const Path& path) override { machine_.fs.makeHardLink(existing, path, 0); }
    bool bind(const Path& source, const Path& point) override {
        // The mount gets the very inode found here, links followed, so a change made under either
        // path shows under both.
        const sim::Location folder = machine_.fs.locate(source, true, 0);
        if (!folder.item) return false;
        machine_.fs.mount(point, folder.item, "/dev/vda1", "ext4", false, 0);
        return true;
    }
    std::optional<std::string> read(const Path& path) override {
        const sim::Location location = machine_.fs.locate(path, true, 0);
        // A missing last name comes back with no error and no item, so both are tested before the
        // kind.
        if (location.error || !location.item || location.item->kind != sim::Kind::file) return std::nullopt;
        return location.item->data;
    }
    bool present(const Path& path) override {
        sim::Attributes attributes;
        return machine_.fs.lstat(path, 0, attributes) == 0;
    }
    unsigned mode(const Path& path) override {
        sim::Attributes attributes;
        return machine_.fs.lstat(path, 0, attributes) == 0 ? attributes.mode : 0;
    }

private:
    sim::Machine machine_;
};

}  // namespace

std::unique_ptr<Ground> makeGround() { return std::make_unique<SimGround>(); }

}  // namespace contract
