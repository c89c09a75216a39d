/*
 * Reads a log into lines without their times, which differ from run to run, and checks that
 * expected lines come in order. A line that lacks its time is marked and not dropped, so a
 * comparison with the expected text shows it.
 */
#include "tests/support/run_log_lines.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace testing_support {

namespace {

// A record's time and the space after it, as "2026-12-21T10:15:42.123Z "; d is any digit.
constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ ";

bool startsWithTime(const std::string& line) {
    // Keeps the indexing below in range. A line that is just the time and its space passes, and
    // runLogLines turns it into an empty string.
    if (line.size() < shape.size()) return false;
    for (std::size_t at = 0; at < shape.size(); ++at) {
        const bool digit = line[at] >= '0' && line[at] <= '9';
        // Only the form is checked: a 'd' takes any digit, so month 99 passes, while other
        // characters must match exactly.
        if (shape[at] == 'd' ? !digit : line[at] != shape[at]) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> runLogLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream log(readFile(path));
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with("    "))
            lines.push_back(line);
        else if (startsWithTime(line))
            lines.push_back(line.substr(shape.size()));
        else
            lines.push_back("no time: " + line);
    }
    return lines;
}

::testing::AssertionResult holdsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& starts) {
    auto line = lines.begin();
    for (const std::string& start : starts) {
        line = std::find_if(line, lines.end(), [&](const std::string& text) { return text.starts_with(start); });
        if (line == lines.end()) {
            auto failure = ::testing::AssertionFailure() << "no line starting with\n  " << start
                                                         << "\nafter the lines before it in:\n";
            for (const std::string& text : lines) failure << text << "\n";
            return failure;
        }
        // Moves past the match so that one line cannot serve two starts: {"a", "a"} needs two
        // lines starting with "a".
        ++line;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testing_support
