#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// The lines of the run log at path, each record's time taken off its first line (a detail line,
// indented, has none). A first line without a time in its place is kept whole after "no time: ".
std::vector<std::string> runLogLines(const std::filesystem::path& path);

// Whether lines hold a line starting with each of starts, each after the one before; other lines
// may come between them. A failure names the first start missing and shows every line.
::testing::AssertionResult holdsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& starts);

}  // namespace testing_support
