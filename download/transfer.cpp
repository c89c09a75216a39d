#include "app/installer.h"
#include "download/head_fields.h"
#include "ui/megabytes.h"

using platform::ResponseDisposition;

namespace {

constexpr double retryDelay = 4;

std::optional<ContentRange> contentRange(const platform::Response& response) {
    const auto field = platform::headerValue(response, "Content-Range");
    return field ? parseContentRange(*field) : std::nullopt;
}

// The length of a whole body as its head gives it; -1 when it gives none. A compressed body's
// Content-Length counts the bytes before they are decoded, not the image's.
std::int64_t wholeLength(const platform::Response& response) {
    if (platform::headerValue(response, "Content-Encoding")) return -1;
    const auto field = platform::headerValue(response, "Content-Length");
    const auto length = field ? parseContentLength(*field) : std::nullopt;
    return length.value_or(-1);
}

}  // namespace

ResponseDisposition Installer::didReceiveResponse(platform::DataTask&, const platform::Response& response) {
    platform::assertOnQueue(*netQueue, "didReceiveResponse");
    const auto restartPartFile = [this] {
        if (handle) {
            handle->truncate(0);
            handle->seek(0);
        }
        received = 0;
    };
    announcedTotal = -1;
    runLog.write("image reply " + describeReply(response));
    if (!response.isHTTP) {
        cancelReason = "not an HTTP reply";
        return ResponseDisposition::cancel;
    }
    switch (response.statusCode) {
    case 206: {
        // A body is written only where its Content-Range says it starts: at the end of the bytes
        // held, or over them from byte 0. Bytes from anywhere else cannot continue the part file,
        // so the download starts over from byte 0, as from a server that ignores ranges.
        const auto range = contentRange(response);
        if (!range || (range->first != startOffset && range->first != 0)) {
            discardPart = true;
            cancelReason = "the Content-Range does not continue the part file";
            return ResponseDisposition::cancel;
        }
        if (range->first != startOffset) restartPartFile();
        announcedTotal = range->total;
        return ResponseDisposition::allow;
    }
    case 200:
        if (startOffset != 0) {
            // The server ignored the range and sends the whole file: start the part file over.
            restartPartFile();
            // Without a length, a whole body that stops again where the bytes held stopped is the
            // server's whole image, so that it is not fetched again and again.
            announcedTotal = startOffset;
        }
        if (const std::int64_t length = wholeLength(response); length >= 0) announcedTotal = length;
        return ResponseDisposition::allow;
    case 416:
        // The server says the image ends at the bytes held: it is complete, and shorter than "size".
        if (const auto range = contentRange(response); range && range->total == startOffset) {
            announcedTotal = startOffset;
            cancelReason = "the server says the image ends at the bytes held";
            return ResponseDisposition::cancel;
        }
        discardPart = true;
        cancelReason = "the server has no bytes from there on, so the part file is thrown away";
        return ResponseDisposition::cancel;
    default:
        cancelReason = "the status is none of 200, 206 and 416";
        return ResponseDisposition::cancel;
    }
}

void Installer::didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) {
    platform::assertOnQueue(*netQueue, "didReceiveData");
    if (handle) {
        std::size_t written = 0;
        if (!handle->write(bytes, length, written)) {
            // A full disk will not empty itself: stop here, keeping what did land for the next run.
            received += static_cast<std::int64_t>(written);
            cancelReason = "the disk refused the bytes";
            task.cancel();
            fail("Could not write to your disk. Check that it has free space.");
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
    if (received >= fileTotal && !discardPart) {
        showProgress(true);
        platform_.mainQueue().async([this] { verify(); });
        return;
    }
    // The server itself says the image is complete, short of "size": fetching more cannot help.
    if (received == announcedTotal) {
        arrivedDamaged(*partURL);
        return;
    }
    setStatus("The connection dropped. Waiting to continue…",
              megabytes(received) + " of " + megabytes(fileTotal) + " is safe. Nothing is lost.");
    platform_.mainQueue().after(retryDelay, [this] { startDownload(); });
}
