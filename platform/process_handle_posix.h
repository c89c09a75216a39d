#pragma once

// Process handles (pidfd): a handle names one process for as long as it is held, also after the
// process has ended and its identifier has gone to another. Linux only; the stages never include
// this. The calls are made directly: this C library's <sys/pidfd.h> declares them without C linkage.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/descriptor_posix.h"

namespace platform::posix {

// A handle on the process with this identifier; negative when there is none.
inline Descriptor openProcess(pid_t processIdentifier) {
    return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, processIdentifier, 0)));
}

// Sends signal to the process the handle names; nothing once it has ended.
inline void signalProcess(const Descriptor& process, int signal) {
    ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0);
}

// Whether the process has ended: its handle reads as ready once it has.
inline bool hasEnded(const Descriptor& process) {
    pollfd ready{process.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) != 0;
}

}  // namespace platform::posix
