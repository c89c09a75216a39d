#include "app/installer.h"
#include "download/reply_verdict.h"
#include "manifest/requests.h"
#include "ui/megabytes.h"

using platform::ResponseDisposition;

namespace {

constexpr double retryDelay = 4;

}  // namespace

// The head decides alone: a body that cannot continue the part file never reaches it.
ResponseDisposition Installer::didReceiveResponse(platform::DataTask&, const platform::Response& response) {
    platform::assertOnQueue(*netQueue, "didReceiveResponse");
    runLog.writeReply("image", response);
    const ReplyVerdict verdict = judgeReply(response, startOffset, fileTotal);
    announcedTotal = verdict.announcedTotal;
    announcedBy = verdict.announcedBy;
    serverRetryAfter = platform::retryAfter(response, platform_.clock().now());
    switch (verdict.action) {
    case ReplyAction::continueDownload:
        if (verdict.writeFrom != startOffset) {
            if (handle) {
                handle->truncate(0);
                handle->seek(0);
            }
            received = 0;
        }
        return ResponseDisposition::allow;
    case ReplyAction::restartFromZero:
        discardPart = true;
        break;
    case ReplyAction::refuseAndRetry:
    case ReplyAction::damaged:
        break;
    }
    cancelReason = verdict.reason;
    return ResponseDisposition::cancel;
}

void Installer::didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) {
    platform::assertOnQueue(*netQueue, "didReceiveData");
    if (handle) {
        std::size_t written = 0;
        if (!handle->write(bytes, length, written)) {
            // A full disk will not empty itself: stop here, keeping what did land for the next run.
            const std::string refused = platform::files::lastErrorText();
            received += static_cast<std::int64_t>(written);
            cancelReason = "the disk refused the bytes: " + refused;
            task.cancel();
            fail("Could not write to your disk. Check that it has free space.", "writing the part file: " + refused);
            return;
        }
    }
    received += static_cast<std::int64_t>(length);
    // More than the manifest promised can only be wrong; the digest decides on what arrived.
    if (received > fileTotal) {
        cancelReason = "more bytes than the manifest's size";
        task.cancel();
    }
    showProgress();
}

// The platform's error text is logged for support; the outcome is judged by the bytes alone.
void Installer::didCompleteWithError(platform::DataTask&, const std::optional<std::string>& error) {
    platform::assertOnQueue(*netQueue, "didCompleteWithError");
    if (handle) {
        handle->synchronize();
        handle->close();
        handle.reset();
    }
    const std::string ending = !cancelReason.empty() ? "cancelled: " + cancelReason
                               : finished            ? std::string("cancelled: the run ended")
                               : error               ? "dropped: " + *error
                                                     : std::string("complete");
    runLog.write("image ended with " + std::to_string(received) + " of " + std::to_string(fileTotal) +
                 " bytes held: " + ending);
    if (finished) return;
    if (received >= fileTotal) {
        showProgress(true);
        platform_.mainQueue().async([this] { verify(); });
        return;
    }
    // The server itself says the image is complete, short of "size": fetching more cannot help.
    if (received == announcedTotal) {
        arrivedDamaged(*partURL, announcedBy + " ends the image at " + std::to_string(received) +
                                     " bytes, short of \"size\" " + std::to_string(fileTotal));
        return;
    }
    setStatus("The connection dropped. Waiting to continue…",
              megabytes(received) + " of " + megabytes(fileTotal) + " is safe. Nothing is lost.");
    // A busy server that says when to come back is given that time, within bounds.
    platform_.mainQueue().after(retryDelayAfter(retryDelay, serverRetryAfter), [this] { startDownload(); });
}
