// Stands in for hdiutil in the end-to-end benchmark: appends the moment it was called (the
// monotonic clock, in seconds) and its first argument to the file named by BENCH_TOOL_CALLS, and
// fails, so that the installer goes no further.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const char* log = std::getenv("BENCH_TOOL_CALLS");
    if (log == nullptr) return 2;
    if (std::FILE* out = std::fopen(log, "a")) {
        std::fprintf(out, "%.6f %s\n", static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9,
                     argc > 1 ? argv[1] : "-");
        std::fclose(out);
    }
    return 1;
}
