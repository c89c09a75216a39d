#include "app/installer.h"
#include "ui/megabytes.h"

using platform::ResponseDisposition;

namespace {

constexpr double retryDelay = 4;

}  // namespace

ResponseDisposition Installer::didReceiveResponse(platform::DataTask&, const platform::Response& response) {
    if (!response.isHTTP) return ResponseDisposition::cancel;
    switch (response.statusCode) {
    case 206:
        return ResponseDisposition::allow;
    case 200:
        if (startOffset != 0) {
            // The server ignored the range and sends the whole file: start the part file over.
            if (handle) {
                handle->truncate(0);
                handle->seek(0);
            }
            received = 0;
        }
        return ResponseDisposition::allow;
    case 416:
        discardPart = true;
        return ResponseDisposition::cancel;
    default:
        return ResponseDisposition::cancel;
    }
}

void Installer::didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) {
    if (handle) {
        std::size_t written = 0;
        if (!handle->write(bytes, length, written)) {
            // A full disk will not empty itself: stop here, keeping what did land for the next run.
            received += static_cast<std::int64_t>(written);
            task.cancel();
            fail("Could not write to your disk. Check that it has free space.");
            return;
        }
    }
    received += static_cast<std::int64_t>(length);
    // More than the manifest promised can only be wrong; the digest decides on what arrived.
    if (received > fileTotal) task.cancel();
    showProgress();
}

void Installer::didCompleteWithError(platform::DataTask&, const std::optional<std::string>&) {
    if (handle) {
        handle->synchronize();
        handle->close();
        handle.reset();
    }
    if (finished) return;
    if (received >= fileTotal && !discardPart) {
        showProgress(true);
        platform_.mainQueue().async([this] { verify(); });
        return;
    }
    setStatus("The connection dropped. Waiting to continue…",
              megabytes(received) + " of " + megabytes(fileTotal) + " is safe. Nothing is lost.");
    platform_.mainQueue().after(retryDelay, [this] { startDownload(); });
}
