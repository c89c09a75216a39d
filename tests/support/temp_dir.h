#pragma once

#include <filesystem>
#include <string>

#include "platform/temporary_folder.h"

namespace testing_support {

// A fresh folder under the system's temporary folder for one test, removed as every temporary
// folder is (platform/temporary_folder.h).
class TempDir : public platform::TemporaryFolder {
public:
    TempDir() : TemporaryFolder("installer-test") {}
};

// Writes bytes to a file, replacing it.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

}  // namespace testing_support
