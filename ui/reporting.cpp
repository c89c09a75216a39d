#include "app/config.h"
#include "app/installer.h"
#include "ui/megabytes.h"

namespace {

constexpr double progressInterval = 0.25;

}  // namespace

// Each sentence is logged where it is asked for, so that it stands in order with what its stage
// logged before it. Progress refreshes are not: each request's bytes are logged as it ends.
void Installer::setStatus(const std::string& text, const std::optional<std::string>& detail) {
    runLog.writeShown("status", text, detail);
    platform_.mainQueue().async([this, text, detail] {
        statusLabel->setStringValue(text);
        if (detail) detailLabel->setStringValue(*detail);
    });
}

void Installer::showProgress(bool force) {
    const double now = platform_.clock().now();
    // A clock set back counts as too soon, too.
    if (!force && !(now - lastUI >= progressInterval)) return;
    lastUI = now;
    const std::int64_t held = received;
    const std::int64_t total = fileTotal;
    platform_.mainQueue().async([this, held, total] {
        if (bar->isIndeterminate()) {
            bar->stopAnimation();
            bar->setIndeterminate(false);
        }
        const double fraction = total > 0 ? static_cast<double>(held) / static_cast<double>(total) : 0.0;
        bar->setDoubleValue(fraction);
        // Multiplied after the division, so 29 of 100 shows 28, as the fraction reads in doubles.
        const auto percent = total > 0 ? static_cast<long long>(fraction * 100.0) : 0LL;
        detailLabel->setStringValue(megabytes(held) + " of " + megabytes(total) + " (" + std::to_string(percent) + "%)");
    });
}

void Installer::spin() {
    platform_.mainQueue().async([this] {
        bar->setIndeterminate(true);
        bar->startAnimation();
    });
}

void Installer::fail(const std::string& message, const std::string& cause) {
    finished = true;
    const std::string support = "If this keeps happening, write to " + supportEmail + ".";
    runLog.writeFailure(message, cause, support);
    platform_.mainQueue().async([this, message, support] {
        bar->stopAnimation();
        bar->setIndeterminate(false);
        bar->setDoubleValue(0);
        statusLabel->setStringValue(message);
        detailLabel->setStringValue(support);
        button->setTitle("Quit");
        statusLabel->presentAlert(support);
    });
}
