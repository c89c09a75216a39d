#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tools/tool_support.h"

// A bundle's Contents/Info.plist as a flat dictionary of strings and Booleans.
namespace tools::plist {

using Value = std::variant<std::string, bool>;

// Writes the dictionary as an XML property list, replacing the file.
void write(const fs::path& file, const std::map<std::string, Value>& entries);

// The top-level dictionary's string or Boolean members; nothing when the file cannot be read or is
// not a property list whose top level is a dictionary. Members of other types are left out.
std::optional<std::map<std::string, Value>> read(const fs::path& file);

}  // namespace tools::plist
