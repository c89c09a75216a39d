/*
 * Gives the command-line programs their shared plumbing: running a body under one error policy,
 * parsing options, hashing, and reading and writing files. Problems travel as exceptions: the
 * parser throws UsageError, the file helpers throw Failure, and runMain turns both into a message
 * and an exit status. Both readers open through openRegularFile and pull their bytes through
 * readAll, differing in whether a link is followed and in what they do with each piece. Writing is
 * layered: replaceFile relies on createFile, which relies on writeAll.
 */
#include "tools/tool_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>

#include "platform/descriptor_posix.h"
#include "platform/sha256.h"

namespace tools {

int runMain(std::string_view tool, std::string_view usage, const std::function<int()>& body) {
    // UsageError is itself a std::exception, so its handler has to come first; otherwise the usage
    // text and status 2 would be lost.
    try {
        return body();
    } catch (const UsageError& error) {
        std::cerr << tool << ": " << error.what() << "\nusage: " << usage << '\n';
        return 2;
    } catch (const std::exception& error) {
        std::cerr << tool << ": " << error.what() << '\n';
        return 1;
    }
}

std::vector<std::string> argumentsOf(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// Sorts the arguments into values_, flags_ and positional_ in one pass, and checks the positional
// count only at the end, since positional arguments may stand between options.
Options::Options(const std::vector<std::string>& arguments, const std::set<std::string>& valueOptions,
                 const std::set<std::string>& flags, std::size_t positionalCount) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.rfind("--", 0) != 0) {
            positional_.push_back(argument);
            continue;
        }
        if (values_.count(argument) || flags_.count(argument))
            throw UsageError("option given twice: " + argument);
        if (flags.count(argument)) {
            flags_.insert(argument);
        } else if (valueOptions.count(argument)) {
            if (i + 1 == arguments.size()) throw UsageError("option needs a value: " + argument);
            // The increment steps over the value, so it is never parsed itself: "--out --x" stores
            // "--x" under "--out".
            values_[argument] = arguments[++i];
        } else {
            throw UsageError("unknown option: " + argument);
        }
    }
    if (positional_.size() != positionalCount)
        throw UsageError("expected " + std::to_string(positionalCount) + " argument(s) besides the options");
}

bool Options::has(const std::string& name) const {
    return values_.count(name) != 0 || flags_.count(name) != 0;
}

// The reference points into values_, so it is good only as long as this Options lives. A flag is
// not found here, even when it was given.
const std::string& Options::required(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) throw UsageError("missing option: " + name);
    return found->second;
}

std::string Options::value(const std::string& name, const std::string& fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
}

bool isTeamIdentifier(std::string_view text) {
    if (text.size() != 10) return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

fs::path ownExecutable() {
    return fs::read_symlink("/proc/self/exe");
}

namespace {

using platform::posix::Descriptor;

// Opens a regular file for reading; O_NONBLOCK keeps a pipe or a device from holding the open up
// before fstat can refuse it.
Descriptor openRegularFile(const fs::path& file, int extraFlags) {
    Descriptor in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
    if (in.get() < 0) throw Failure("cannot open " + file.string() + ": " + std::strerror(errno));
    struct stat status {};
    // Asks the open descriptor, not the path, so the check holds for the very file that will be
    // read even if the name is changed meanwhile.
    if (::fstat(in.get(), &status) != 0) throw Failure("cannot read " + file.string() + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) throw Failure(file.string() + " is not a regular file");
    return in;
}

// Feeds every byte of the descriptor to take, in pieces.
void readAll(const Descriptor& in, const fs::path& file, const std::function<void(const char*, std::size_t)>& take) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        // A signal can interrupt a read before any byte arrives; that is no failure, so the read
        // is tried again. A short read is normal too, and only 0 means the end.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure("cannot read " + file.string() + ": " + std::strerror(errno));
        if (got == 0) return;
        take(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    platform::Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return platform::toHex(digest.finalize());
}

std::string sha256HexOfFile(const fs::path& file) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; readFile
    // passes 0 and follows one.
    const Descriptor in = openRegularFile(file, O_NOFOLLOW);
    platform::Sha256 digest;
    readAll(in, file, [&](const char* bytes, std::size_t length) { digest.update(bytes, length); });
    return platform::toHex(digest.finalize());
}

std::string readFile(const fs::path& file) {
    const Descriptor in = openRegularFile(file, 0);
    std::string content;
    readAll(in, file, [&](const char* bytes, std::size_t length) { content.append(bytes, length); });
    return content;
}
void writeAll(int descriptor, std::string_view bytes, const fs::path& what) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(descriptor, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw Failure("cannot write " + what.string() + ": " + std::strerror(errno));
        // One write may take only part: if 4 of 10 bytes went out, the next round offers the other
        // 6.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void createFile(const fs::path& file, std::string_view bytes, fs::perms mode) {
    // The file stays private to its owner while it is being filled. The final mode is set by
    // fchmod below, which the umask does not reduce as it would a mode given to open.
    Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw Failure("cannot create " + file.string() + ": " + std::strerror(errno));
    writeAll(out.get(), bytes, file);
    // The result of close counts as well, because some file systems report a failed write only
    // then. release() gives up the descriptor first, so it is not closed a second time.
    if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0 || ::close(out.release()) != 0)
        throw Failure("cannot finish " + file.string() + ": " + std::strerror(errno));
}

void replaceFile(const fs::path& file, std::string_view bytes, fs::perms mode) {
    std::random_device random;
    // Kept in the target's own folder because a rename replaces a file in one step only within one
    // file system.
    const fs::path temporary =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(random()) + ".tmp");
    try {
        createFile(temporary, bytes, mode);
        fs::rename(temporary, file);
    } catch (...) {
        std::error_code ignored;
        // The error_code form does not throw on a failed removal, so the original exception is the
        // one passed on.
        fs::remove(temporary, ignored);
        throw;
    }
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    // For "  ab " first is 2 and the last kept position is 3, so the length is 3 - 2 + 1 = 2.
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// Neighbouring separators give an empty part: "a,,b" splits into "a", "" and "b".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

std::string octal(fs::perms mode) {
    std::string text(4, '0');
    auto bits = static_cast<unsigned>(mode) & 07777u;
    // Fills from the right, three bits a digit: 0755 gives 5, 5, 7 and then the leading 0.
    for (std::size_t i = 4; i-- > 0; bits >>= 3) text[i] = static_cast<char>('0' + (bits & 7u));
    return text;
}

}  // namespace tools
