/*
 * Keeps a one-line progress bar on standard error, and draws nothing when that is not a terminal.
 * advance adds up the bytes and limits how often draw rewrites the line; the destructor erases it,
 * so later output starts on an empty line.
 */
#include "tools/check_release_progress.h"

#include <unistd.h>

#include <algorithm>

#include "ui/megabytes.h"

namespace check_release {
namespace {

constexpr int barWidth = 30;
constexpr std::size_t labelWidth = 32;
constexpr auto redrawInterval = std::chrono::milliseconds(100);

// Erases the line the cursor is on and goes back to its start.
constexpr std::string_view eraseLine = "\r\033[K";

void writeAll(std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(STDERR_FILENO, text.data(), text.size());
        // A partial write is continued, while an error drops the rest of the text.
        if (put <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

}  // namespace

ProgressBar::ProgressBar(std::string label, std::int64_t total)
    : shown_(::isatty(STDERR_FILENO) == 1), label_(std::move(label)), total_(std::max<std::int64_t>(total, 1)) {}

ProgressBar::~ProgressBar() {
    if (drawn_) writeAll(eraseLine);
}

void ProgressBar::advance(std::int64_t bytes) {
    done_ += bytes;
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call draws at once. Bytes of a skipped call are already in done_ and show up in
    // the next drawing.
    if (drawn_ && now - lastDrawn_ < redrawInterval) return;
    lastDrawn_ = now;
    draw();
}

void ProgressBar::draw() {
    // The clamp keeps filled between 0 and 30 even when more than total_ arrives; half the bytes
    // give 15 marks and 50%.
    const double fraction = std::clamp(static_cast<double>(done_) / static_cast<double>(total_), 0.0, 1.0);
    const int filled = static_cast<int>(fraction * barWidth);
    std::string label = label_.size() > labelWidth ? label_.substr(0, labelWidth - 3) + "..." : label_;
    label.resize(labelWidth, ' ');
    std::string line(eraseLine);
    line += label + " [" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(barWidth - filled), ' ') + "] " +
            std::to_string(static_cast<int>(fraction * 100)) + "%  " + megabytes(done_) + " of " + megabytes(total_);
    writeAll(line);
    drawn_ = true;
}

}  // namespace check_release
