/*
 * Builds the argument lists for hdiutil and codesign and tests what kind of item a path is. No
 * tool is started here: the lists are plain data that the caller hands to a runner.
 */
#include "install/bundle_check.h"

namespace {

// The leading "=" marks the argument as requirement text, not the path of a requirement file.
constexpr const char* requirementPrefix =
    "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"";

}  // namespace

std::vector<std::string> attachArguments(const platform::Path& image, const platform::Path& mountPoint) {
    return {"attach", image.string(), "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mountPoint.string()};
}

std::vector<std::string> detachArguments(const platform::Path& mountPoint) {
    return {"detach", mountPoint.string(), "-force"};
}

std::string signingRequirement(const std::string& team) {
    // The prefix ends in an opening quote and this adds the closing one, so team ABC ends the text
    // with certificate leaf[subject.OU] = "ABC".
    return requirementPrefix + team + "\"";
}

std::vector<std::string> verifyArguments(const std::string& team, const platform::Path& bundle) {
    return {"--verify", "--deep", "--strict", "-R", signingRequirement(team), bundle.string()};
}

bool isBundleFolder(const platform::Path& bundle) {
    return platform::files::kindOf(bundle) == platform::files::ItemKind::directory;
}
