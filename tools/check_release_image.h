#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tools/check_release_interruption.h"
#include "tools/check_release_manifest.h"
#include "tools/check_release_report.h"

namespace check_release {

// The folder of hdiutil and codesign, and the team the bundle must be signed by.
struct BundleCheck {
    platform::Path tools;
    std::string team;
};

// What is needed to check the images of a release.
struct ImageCheck {
    platform::Http& http;
    Interruption& interruption;
    Report& report;
    std::string directoryURL;            // ending in "/"
    platform::Path work;                 // the check's own temporary folder
    std::optional<BundleCheck> bundle;   // without it the image is downloaded but not mounted
    double deadline;                     // seconds for each image request
};

// Checks the image that these builds name (one name; fetched once however many builds name it):
// reachable with status 200, a Content-Length of "size", no Content-Encoding, exactly "size" bytes
// served (a longer body is stopped one byte past it), a ranged request from the middle answered
// with 206, its Content-Range and the same bytes, the served bytes' SHA-256, and with a bundle
// check the bundle at the top of the mounted volume and its signature. False when interrupted.
bool checkImage(const ImageCheck& check, const std::vector<Build>& builds);

}  // namespace check_release
