#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/descriptor_posix.h"

namespace check_release {

// SIGINT, SIGTERM and SIGHUP, held back from every thread and taken by a thread of its own, so
// that a check stopped with Ctrl-C still detaches what it attached and removes what it wrote. The
// main thread waits through it for whatever other threads deliver, and learns of a signal there.
// A second signal ends the process at once.
class Interruption {
public:
    // Must be made before any other thread starts, so that every thread inherits the blocked set.
    Interruption();
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Any thread. Runs change under the lock and wakes the waiting thread.
    void post(const std::function<void()>& change);
    // Blocks until ready() holds, asked under the lock after every post; false when a signal came
    // first.
    bool waitUntil(const std::function<bool()>& ready);
    // The first signal that came, or 0.
    int signal() const;

private:
    void watch();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int signal_ = 0;  // guarded by mutex_
    platform::posix::Descriptor signals_;
    platform::posix::Descriptor stop_;
    std::thread watcher_;
};

}  // namespace check_release
