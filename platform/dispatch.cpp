#include "dispatch.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void assertMainThread(const MainQueue& queue, const char* method) {
    if (queue.isCurrent()) return;
    std::fprintf(stderr, "%s must run on the main thread\n", method);
    std::abort();
}

}  // namespace platform
