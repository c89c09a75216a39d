#include "tools/check_release_http.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "manifest/requests.h"
#include "platform/queues_threads.h"
#include "platform/sha256.h"
#include "tools/check_release_progress.h"
#include "verify/digest.h"

namespace check_release {
namespace {

// The events of one image transfer, on the session's delegate queue. Everything it gathers is
// handed to the waiting thread by the post of its completion.
class ImageDelegate final : public platform::DataDelegate {
public:
    ImageDelegate(const ImageRequest& request, Interruption& interruption)
        : request_(request), interruption_(interruption),
          progress_(request.progressLabel, request.expectedBytes) {}

    // Opens the file to save into; false when it cannot be made.
    bool open() {
        if (!request_.saveAs) return true;
        if (!platform::files::createFile(*request_.saveAs)) return false;
        file_ = platform::files::WriteHandle::forWriting(*request_.saveAs);
        return file_ != nullptr;
    }

    platform::ResponseDisposition didReceiveResponse(platform::DataTask&, const platform::Response& response) override {
        served_.response = response;
        served_.verdict = judgeReply(response, request_.rangeStart, request_.fileTotal);
        const bool continues = served_.verdict->action == ReplyAction::continueDownload &&
                               served_.verdict->writeFrom == request_.rangeStart;
        return continues ? platform::ResponseDisposition::allow : platform::ResponseDisposition::cancel;
    }

    void didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) override {
        if (served_.longer) return;
        // One byte past "size" shows that the body is longer; an endless one must not fill the disk.
        const std::int64_t room = request_.expectedBytes + 1 - served_.bytes;
        if (static_cast<std::int64_t>(length) >= room) {
            length = static_cast<std::size_t>(room);
            served_.longer = true;
            task.cancel();
        }
        // A saved image is hashed behind its writer already.
        if (!file_) whole_.update(bytes, length);
        const std::int64_t end = served_.bytes + static_cast<std::int64_t>(length);
        if (end > request_.tailStart) {
            const auto skip = static_cast<std::size_t>(std::max<std::int64_t>(request_.tailStart - served_.bytes, 0));
            tail_.update(bytes + skip, length - skip);
        }
        served_.bytes = end;
        progress_.advance(static_cast<std::int64_t>(length));
        std::size_t written = 0;
        if (file_ && !file_->write(bytes, length, written)) {
            writeFailed_ = true;
            task.cancel();
        }
    }

    void didCompleteWithError(platform::DataTask&, const std::optional<std::string>& error) override {
        if (file_) file_->close();
        served_.error = writeFailed_ ? std::optional<std::string>("could not write " + request_.saveAs->string()) : error;
        served_.digest = file_ ? fileDigest(*request_.saveAs) : platform::toHex(whole_.finalize());
        served_.tailDigest = platform::toHex(tail_.finalize());
        interruption_.post([this] { done_ = true; });
    }

    // Read by the waiting thread, under the interruption's lock.
    bool done() const { return done_; }
    const Served& served() const { return served_; }

private:
    const ImageRequest& request_;
    Interruption& interruption_;
    ProgressBar progress_;
    std::unique_ptr<platform::files::WriteHandle> file_;
    platform::Sha256 whole_;
    platform::Sha256 tail_;
    Served served_;
    bool writeFailed_ = false;
    bool done_ = false;
};

}  // namespace

std::string retryAfterNote(const platform::Response& response) {
    const auto asked = platform::retryAfter(response, static_cast<double>(std::time(nullptr)));
    if (!asked) return "";
    return ", and asks for " + std::to_string(static_cast<long long>(*asked)) +
           " s (the installer waits that long before it asks again, at most " +
           std::to_string(static_cast<long long>(longestRetryDelay)) + " s)";
}

std::optional<Fetched> manifestReply(platform::Http& http, const std::string& directoryURL,
                                     Interruption& interruption) {
    // Shared with the handler, which may run after an interrupted wait has returned.
    struct Slot {
        std::optional<Fetched> fetched;
    };
    const auto slot = std::make_shared<Slot>();
    http.sharedSession().dataTask(
        manifestRequest(directoryURL),
        [slot, &interruption](std::optional<std::string> body, std::optional<platform::Response> response,
                              std::optional<std::string> error) {
            interruption.post([&] { slot->fetched = Fetched{std::move(response), std::move(body), std::move(error)}; });
        });
    if (!interruption.waitUntil([&] { return slot->fetched.has_value(); })) return std::nullopt;
    return slot->fetched;
}

std::optional<Served> fetchImage(platform::Http& http, const ImageRequest& request, Interruption& interruption) {
    ImageDelegate delegate(request, interruption);
    if (!delegate.open()) {
        Served unwritable;
        unwritable.error = "could not create " + request.saveAs->string();
        return unwritable;
    }
    const auto queue = platform::makeThreadOperationQueue();
    queue->setMaxConcurrentOperationCount(1);
    // Destroyed first: it cancels the transfer and waits for its completion event.
    const auto session = http.makeEphemeralSession(downloadSessionConfiguration(), delegate, *queue);
    // The installer allows a transfer a day; a check that waits that long for a trickle is no check.
    platform::Request image = imageRequest(request.directoryURL, request.fileName, request.rangeStart);
    image.deadline = request.deadline;
    image.headDeadline = std::min(image.headDeadline, request.deadline);
    session->dataTask(image);
    if (!interruption.waitUntil([&] { return delegate.done(); })) return std::nullopt;
    return delegate.served();
}

}  // namespace check_release
