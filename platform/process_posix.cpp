#include "platform/process.h"

#include "platform/descriptor_posix.h"
#include "platform/spawn_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <utility>

extern char** environ;

namespace platform {

namespace {

using posix::Descriptor;

std::string describe(int error) {
    return std::generic_category().message(error);
}

// A normal exit gives its exit status; a death by signal N gives 128 + N, as shells report it,
// so it can never read as success.
int terminationStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Decodes one sequence starting at bytes[i]; its length, or 0 when it is not well-formed.
std::size_t sequenceLength(const std::string& bytes, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() - i < length) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

}  // namespace

// The parent only ever reads the pipe, and reading never raises SIGPIPE, so a child that exits
// early cannot signal this process.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments) {
    ProcessResult result;
    result.terminationStatus = -1;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.launchError = describe(errno);
        return result;
    }
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    posix::SpawnFileActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    posix::SpawnAttributes attributes;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // glibc reports a failed exec as posix_spawn's own result, so a missing or refused program is
    // known here, before anything is read.
    pid_t child = 0;
    const int spawnError = ::posix_spawn(&child, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (spawnError != 0) {
        result.launchError = describe(spawnError);
        return result;
    }
    result.launched = true;
    writeEnd.reset();

    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    // Closed before the wait, so a child still writing after a read error gets EPIPE instead of
    // blocking on a full pipe.
    readEnd.reset();

    int waitStatus = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &waitStatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == child) result.terminationStatus = terminationStatus(waitStatus);
    return result;
}

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace platform
