#pragma once

#include <memory>

#include "dispatch.h"

namespace platform {

// A concurrent queue on a small pool of worker threads (the global user-initiated queue).
std::unique_ptr<Queue> makeThreadPoolQueue(int threads);

// An operation queue on worker threads, at most maxConcurrentOperationCount at once. The threads
// are joined when the queue is destroyed, after the operations already added have run.
std::unique_ptr<OperationQueue> makeThreadOperationQueue();

// The system's wall clock; sleep blocks the calling thread.
std::unique_ptr<Clock> makeSystemClock();

}  // namespace platform
