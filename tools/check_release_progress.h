#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace check_release {

// A one-line progress bar on standard error while a body arrives, redrawn at most ten times a
// second and erased when destroyed. Draws nothing when standard error is not a terminal, so a log
// or a pipe gets only the report. Used from one thread at a time.
class ProgressBar {
public:
    ProgressBar(std::string label, std::int64_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void advance(std::int64_t bytes);

private:
    void draw();

    const bool shown_;
    const std::string label_;
    const std::int64_t total_;
    std::int64_t done_ = 0;
    std::chrono::steady_clock::time_point lastDrawn_;
    bool drawn_ = false;
};

}  // namespace check_release
