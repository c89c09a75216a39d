#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Common ground of the programs in tools/: command lines, failures, digests and files.
namespace tools {

namespace fs = std::filesystem;

// A command line the tool does not take. runMain prints the usage and exits with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Any other reason to stop. runMain prints "TOOL: what" and exits with status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs body and turns what it throws into a message on standard error and an exit status:
// UsageError gives the usage and 2, anything else "tool: message" and 1. Returns body's status.
int runMain(std::string_view tool, std::string_view usage, const std::function<int()>& body);

// argv without the program name.
std::vector<std::string> argumentsOf(int argc, char** argv);

// Options of the form "--name VALUE" or "--flag", in any order, each at most once, followed by
// exactly positionalCount other arguments. Throws UsageError for anything else.
class Options {
public:
    Options(const std::vector<std::string>& arguments, const std::set<std::string>& valueOptions,
            const std::set<std::string>& flags, std::size_t positionalCount);

    bool has(const std::string& name) const;
    // The value of an option that must be there; throws UsageError when it is missing.
    const std::string& required(const std::string& name) const;
    // The value of an option, or fallback when it is missing.
    std::string value(const std::string& name, const std::string& fallback) const;
    const std::vector<std::string>& positional() const { return positional_; }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::vector<std::string> positional_;
};

// True for a team identifier: exactly 10 of A-Z and 0-9.
bool isTeamIdentifier(std::string_view text);

// The running program's own file, resolved through /proc/self/exe.
fs::path ownExecutable();

// Lower-case hexadecimal SHA-256 of bytes, or of a file's content (the file itself, never what a
// link points to).
std::string sha256Hex(std::string_view bytes);
std::string sha256HexOfFile(const fs::path& file);

// Reads all of a file; throws Failure naming the file when it cannot or when it is not a regular
// file (a pipe or a device is never waited on).
std::string readFile(const fs::path& file);
// Writes every byte to the descriptor; throws Failure naming what when the disk refuses any.
void writeAll(int descriptor, std::string_view bytes, const fs::path& what);
// Creates a file that must not exist yet (no link followed) with these bytes and permission bits.
void createFile(const fs::path& file, std::string_view bytes, fs::perms mode);
// Replaces file with these bytes through a temporary file in the same folder and a rename, so a
// reader sees the old or the new content and never a part.
void replaceFile(const fs::path& file, std::string_view bytes, fs::perms mode);

// text without the white space at its ends.
std::string trimmed(std::string_view text);
// The parts of text between the separators: none for an empty text, and none after a separator
// that ends it.
std::vector<std::string> split(const std::string& text, char separator);

// Four octal digits, as in "0755".
std::string octal(fs::perms mode);

}  // namespace tools
