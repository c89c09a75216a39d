// stop-serving-driver DRIVER [SECONDS]: stops the FUSE driver DRIVER (a process id) at a moment when
// one of its threads has just taken a request that its sender waits for (a lookup, attributes, an
// open, a listing, a flush: anything but a read ahead, a release or a forget) and has not answered
// it, as a driver does that stops answering in the middle of its work. A sender killed then waits
// for the answer in uninterruptible sleep. The driver stays stopped (SIGSTOP) until it is sent
// SIGCONT or SIGKILL. Prints the sender's process id and the request's opcode, and exits 0; exits 1,
// leaving the driver running, when no such request came within SECONDS (10 unless given), and 3
// when the driver cannot be traced here.
//
// It traces every thread of the driver and looks at each request as a thread reads it from
// /dev/fuse. A child process of the tests, so that waiting for its tracees never takes the exit of
// another child of theirs.

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int syscallStop = SIGTRAP | 0x80;

// The opcodes of requests whose sender does not wait for the answer in the request itself.
bool isUnwaited(std::uint32_t opcode) {
    constexpr std::uint32_t forget = 2, read = 15, release = 18, releaseDir = 29, interrupt = 36, batchForget = 42;
    return opcode == forget || opcode == read || opcode == release || opcode == releaseDir || opcode == interrupt ||
           opcode == batchForget;
}

bool isFuseDevice(pid_t thread, std::uint64_t descriptor) {
    std::error_code error;
    const auto target = fs::read_symlink("/proc/" + std::to_string(thread) + "/fd/" + std::to_string(descriptor), error);
    return !error && target == "/dev/fuse";
}

struct Request {
    std::uint32_t opcode;
    std::uint32_t sender;
};

// The head of a request that a read put into buffer: its opcode and its sender, at the offsets of
// struct fuse_in_header.
bool requestIn(pid_t thread, std::uint64_t buffer, Request& request) {
    unsigned char head[40];
    iovec local{head, sizeof head};
    iovec remote{reinterpret_cast<void*>(buffer), sizeof head};
    if (::process_vm_readv(thread, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof head)) return false;
    std::memcpy(&request.opcode, head + 4, sizeof request.opcode);
    std::memcpy(&request.sender, head + 32, sizeof request.sender);
    return true;
}

int stopWhileServing(pid_t driver) {
    std::set<pid_t> traced;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(driver) + "/task")) {
        const pid_t thread = std::stoi(task.path().filename().string());
        if (::ptrace(PTRACE_SEIZE, thread, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE) == 0 &&
            ::ptrace(PTRACE_INTERRUPT, thread, 0, 0) == 0)
            traced.insert(thread);
    }
    if (traced.empty()) return 3;
    struct Read {
        std::uint64_t number = 0;
        std::uint64_t descriptor = 0;
        std::uint64_t buffer = 0;
    };
    std::map<pid_t, Read> calls;
    pid_t holder = -1;
    // Once the request is held, the others are let go into the stop the driver was sent, and the
    // holder last: it then stops before it returns to the driver's code.
    const auto letGo = [&](pid_t thread, int signal) {
        ::ptrace(PTRACE_DETACH, thread, 0, signal);
        traced.erase(thread);
        if (traced.size() != 1) return false;
        ::ptrace(PTRACE_DETACH, holder, 0, 0);
        return true;
    };
    while (!traced.empty()) {
        int status = 0;
        const pid_t thread = ::waitpid(-1, &status, __WALL);
        if (thread < 0) return 1;
        if (!WIFSTOPPED(status)) {
            traced.erase(thread);
            continue;
        }
        traced.insert(thread);
        const int signal = WSTOPSIG(status);
        const bool event = (status >> 16) != 0;
        if (holder >= 0) {
            if (thread != holder && letGo(thread, !event && signal != syscallStop ? signal : 0)) return 0;
            continue;
        }
        if (signal != syscallStop) {
            ::ptrace(PTRACE_SYSCALL, thread, 0, event ? 0 : signal);
            continue;
        }
        __ptrace_syscall_info info{};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info);
        Request request{};
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            calls[thread] = {info.entry.nr, info.entry.args[0], info.entry.args[1]};
        } else if (const Read call = calls[thread]; info.op == PTRACE_SYSCALL_INFO_EXIT && call.number == SYS_read &&
                                                    info.exit.rval >= 40 && isFuseDevice(thread, call.descriptor) &&
                                                    requestIn(thread, call.buffer, request) &&
                                                    !isUnwaited(request.opcode)) {
            std::printf("%u %u\n", request.sender, request.opcode);
            std::fflush(stdout);
            holder = thread;
            ::kill(driver, SIGSTOP);
            if (traced.size() == 1) {
                ::ptrace(PTRACE_DETACH, holder, 0, 0);
                return 0;
            }
            continue;
        }
        ::ptrace(PTRACE_SYSCALL, thread, 0, 0);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DRIVER [SECONDS]\n", argv[0]);
        return 2;
    }
    // Ending on the alarm detaches every tracee, which then goes on as before.
    ::alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10);
    return stopWhileServing(static_cast<pid_t>(std::atoi(argv[1])));
}
