/*
 * Each check passes its queue's isCurrent answer to one helper, which returns on true and
 * otherwise prints the method and queue and ends the process.
 */
#include "dispatch.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

void require(bool onQueue, const char* method, const char* queue) {
    if (onQueue) return;
    // stderr is unbuffered, so the message is out before abort, which need not flush streams.
    std::fprintf(stderr, "%s must run on %s\n", method, queue);
    // Unlike assert, this also stops builds that define NDEBUG.
    std::abort();
}

}  // namespace

void assertMainThread(const MainQueue& queue, const char* method) {
    require(queue.isCurrent(), method, "the main thread");
}

void assertOnQueue(const OperationQueue& queue, const char* method) {
    require(queue.isCurrent(), method, "its operation queue");
}

void assertOnQueue(const Queue& queue, const char* method) {
    require(queue.isCurrent(), method, "the user-initiated queue");
}

}  // namespace platform
