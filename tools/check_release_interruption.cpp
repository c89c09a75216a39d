/*
 * Turns the watched signals into plain reads from a descriptor, done by one watcher thread. That
 * thread records the first signal through post, the same way other threads deliver results, so a
 * single mutex and condition variable wake waitUntil for both.
 */
#include "tools/check_release_interruption.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace check_release {
namespace {

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, number);
    return set;
}

}  // namespace

Interruption::Interruption() {
    const sigset_t set = watchedSignals();
    // Must precede signalfd: an unblocked signal would take its default action and end the process
    // instead of waiting to be read.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) throw std::runtime_error("cannot block signals");
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (signals_.get() < 0 || stop_.get() < 0) throw std::runtime_error("cannot watch signals");
    watcher_ = std::thread([this] { watch(); });
}

Interruption::~Interruption() {
    const std::uint64_t one = 1;
    // Makes stop_ readable, which ends the poll in watch(); without it join would wait for ever.
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
}

void Interruption::post(const std::function<void()>& change) {
    {
        std::lock_guard lock(mutex_);
        change();
    }
    changed_.notify_all();
}

bool Interruption::waitUntil(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    // A signal is looked at first, so it wins even when ready() would hold too.
    changed_.wait(lock, [&] { return signal_ != 0 || ready(); });
    return signal_ == 0;
}

int Interruption::signal() const {
    std::lock_guard lock(mutex_);
    return signal_;
}

void Interruption::watch() {
    for (;;) {
        pollfd ready[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready[1].revents != 0) return;
        signalfd_siginfo info{};
        if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int number = static_cast<int>(info.ssi_signo);
        bool again = false;
        post([&] {
            again = signal_ != 0;
            if (!again) signal_ = number;
        });
        // Whoever presses Ctrl-C twice does not want to wait for the clean-up.
        if (again) std::_Exit(128 + number);
    }
}

}  // namespace check_release
