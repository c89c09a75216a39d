#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/tools/tool_process.h"
#include "platform/mounts.h"

namespace tools_test {

// Bytes no compressor can shrink, so that an image holding them is as large as they are.
std::string randomBytes(std::size_t length);

// A bundle at folder/Tavrino.app with every kind of item an image carries (folders, an empty one,
// files, a link inside, a dangling absolute link), in several modes and with times long past, in
// whole seconds as an image keeps them.
std::filesystem::path makeVariedBundle(const std::filesystem::path& folder);

// Every item below root (root itself as "."): kind, all permission bits, modification time to the
// nanosecond and the content or link target. Two trees alike item for item describe alike.
std::map<std::string, std::string> describeTree(const std::filesystem::path& root);

// hdiutil with the installer's command lines.
Outcome attach(const std::filesystem::path& image, const std::filesystem::path& mountPoint);
Outcome detach(const std::filesystem::path& mountPoint);

// The mount that covers folder now, if any, found without looking at folder.
std::optional<platform::mounts::Mount> mountAt(const std::filesystem::path& folder);

// Unmounts, lazily, whatever is still mounted at or below folder when it is destroyed, so that a
// test that failed half-way leaves no mount behind and its temporary folder can be removed.
class UnmountsWhenDone {
public:
    explicit UnmountsWhenDone(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~UnmountsWhenDone();
    UnmountsWhenDone(const UnmountsWhenDone&) = delete;
    UnmountsWhenDone& operator=(const UnmountsWhenDone&) = delete;

private:
    std::filesystem::path folder_;
};

}  // namespace tools_test
