// Stand-in for the disk image tool: attaches an image of tools/disk_image.h by unpacking it read-only
// at the mount point, and detaches it by removing what attach put there.
#include <algorithm>

#include "tools/disk_image.h"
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
            tools::image::attach(arguments[1], arguments[6]);
            return 0;
        }
        if (arguments.size() == 3 && arguments[0] == "detach" && arguments[2] == "-force") {
            tools::image::detach(arguments[1]);
            return 0;
        }
        throw tools::UsageError("unsupported command line");
    });
}
