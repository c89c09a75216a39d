// Stand-in for the disk image tool: attaches a squashfs image by mounting it read-only through FUSE
// at the mount point, and detaches it by unmounting it (see tools/fuse_volume.h).
#include <algorithm>

#include "tools/fuse_volume.h"
#include "tools/tool_support.h"

namespace {

constexpr std::string_view usage =
    "hdiutil attach IMAGE -nobrowse -readonly -noautoopen -mountpoint DIR\n"
    "       hdiutil detach DIR -force";

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("hdiutil", usage, [&] {
        const auto arguments = tools::argumentsOf(argc, argv);
        const std::vector<std::string> attachFlags = {"-nobrowse", "-readonly", "-noautoopen", "-mountpoint"};
        if (arguments.size() == 7 && arguments[0] == "attach" &&
            std::equal(attachFlags.begin(), attachFlags.end(), arguments.begin() + 2)) {
            tools::volume::attach(arguments[1], arguments[6]);
            return 0;
        }
        // -force: a busy volume is unmounted all the same, lazily.
        if (arguments.size() == 3 && arguments[0] == "detach" && arguments[2] == "-force") {
            tools::volume::detach(arguments[1]);
            return 0;
        }
        throw tools::UsageError("unsupported command line");
    });
}
