#pragma once

#include <string>

#include "platform/files.h"

namespace platform {

// A new folder of the caller's own, for the tools and the tests. When destroyed it is removed with
// everything in it, without following links; folders made read-only inside it are opened to their
// owner first, so that the removal goes through. A volume still mounted anywhere inside is never
// reached into: the whole folder is then left as it is, and one line on standard error
// ("PROGRAM: PATH is still mounted; it is left as it is") names the mount point.
class TemporaryFolder {
public:
    // Makes "NAME-XXXXXX" (six random characters) in parent. Throws std::system_error when it
    // cannot.
    explicit TemporaryFolder(const std::string& name, const Path& parent = std::filesystem::temp_directory_path());
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const Path& path() const { return path_; }
    Path operator/(const std::string& name) const { return path_ / name; }

private:
    Path path_;
};

}  // namespace platform
