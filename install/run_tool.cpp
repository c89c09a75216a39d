/*
 * Runs a system tool as a child process and turns what platform::runProcess reports into a
 * ToolResult. runLoggedTool wraps runTool: it logs the command line, blocks while the tool runs,
 * then logs the ending and the tail of the output. Quoting and cutting serve the log alone; the
 * tool gets its arguments as passed, and the caller gets the result without those cuts.
 */
#include "install/run_tool.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "app/config.h"
#include "app/run_log.h"
#include "platform/process.h"

namespace {

constexpr std::size_t loggedLines = 8;
constexpr std::size_t loggedLineBytes = 200;

// The word as a shell reads it back: as it is when no shell gives any of its characters a meaning,
// else in single quotes.
std::string shellWord(const std::string& word) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
    };
    // An empty word is quoted too, since bare it would vanish from the logged command line.
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote ends them, adds an escaped one and
    // reopens them: it's becomes 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The last lines of output; a longer line is cut at a character boundary and ends in "…".
std::vector<std::string> lastLines(std::string_view output) {
    std::vector<std::string> lines;
    while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
    // Works back from the end, so lines come out last first until they are reversed below. Empty
    // lines between others count towards the limit.
    while (!output.empty() && lines.size() < loggedLines) {
        const auto newline = output.rfind('\n');
        std::string_view line = newline == std::string_view::npos ? output : output.substr(newline + 1);
        output = newline == std::string_view::npos ? std::string_view() : output.substr(0, newline);
        if (line.size() <= loggedLineBytes) {
            lines.emplace_back(line);
            continue;
        }
        // The byte at cut is the first one dropped. If it continues a character, the cut moves
        // back to that character's start: for one in bytes 199 to 201, from 200 to 199.
        std::size_t cut = loggedLineBytes;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
        lines.push_back(std::string(line.substr(0, cut)) + "…");
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace

ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments, std::stop_token stop) {
    auto result = platform::runProcess(path, arguments, std::move(stop));
    const std::string name = std::filesystem::path(path).filename().string() + ": ";
    if (!result.launched) return {-1, result.launchError, name + "not started: " + result.launchError};
    // Invalid UTF-8 is dropped whole, so lastLines can count on finding character starts.
    std::string output = platform::isValidUTF8(result.output) ? std::move(result.output) : std::string();
    return {result.terminationStatus, std::move(output), name + result.ending};
}

ToolResult runLoggedTool(RunLog& log, const std::string& path, const std::vector<std::string>& arguments,
                         std::stop_token stop) {
    std::string commandLine = "tool " + shellWord(path);
    for (const std::string& argument : arguments) commandLine += " " + shellWord(argument);
    log.write(commandLine);
    ToolResult result = runTool(path, arguments, std::move(stop));
    // A tool that could not be started wrote nothing: its ending says why.
    const auto lines = result.status == -1 ? std::vector<std::string>() : lastLines(result.output);
    log.write("tool " + result.ending + (lines.empty() ? ", no output" : ", last output:"));
    for (const std::string& line : lines) log.write("output " + line);
    return result;
}

std::string toolPath(const std::string& name) {
    // An absolute name would replace toolDir, so callers pass a bare one such as hdiutil.
    return (std::filesystem::path(toolDir) / name).string();
}
