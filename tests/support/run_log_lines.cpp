#include "tests/support/run_log_lines.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace testing_support {

std::vector<std::string> runLogLines(const std::filesystem::path& path) {
    static const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    std::vector<std::string> lines;
    std::istringstream log(readFile(path));
    for (std::string line; std::getline(log, line);) {
        std::smatch found;
        if (line.starts_with("    "))
            lines.push_back(line);
        else if (std::regex_search(line, found, time))
            lines.push_back(found.suffix());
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
        ++line;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testing_support
