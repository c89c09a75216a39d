#include "tools/check_release_http.h"

#include <algorithm>
#include <memory>

#include "platform/queues_threads.h"
#include "platform/sha256.h"
#include "tools/check_release_progress.h"
#include "verify/digest.h"

namespace check_release {
namespace {

// The installer's own settings for its two kinds of request.
constexpr double manifestTimeout = 20;
constexpr std::int64_t manifestBodyLimit = 1 << 20;
constexpr double imageRequestTimeout = 30;
constexpr double imageResourceTimeout = 86400;

// The events of one image transfer, on the session's delegate queue. Everything it gathers is
// handed to the waiting thread by the post of its completion.
class ImageDelegate final : public platform::DataDelegate {
public:
    ImageDelegate(const ImageRequest& request, Interruption& interruption)
        : request_(request), interruption_(interruption),
          progress_(request.progressLabel, request.progressTotal) {}

    // Opens the file to save into; false when it cannot be made.
    bool open() {
        if (!request_.saveAs) return true;
        if (!platform::files::createFile(*request_.saveAs)) return false;
        file_ = platform::files::WriteHandle::forWriting(*request_.saveAs);
        return file_ != nullptr;
    }

    platform::ResponseDisposition didReceiveResponse(platform::DataTask&, const platform::Response& response) override {
        served_.response = response;
        return response.statusCode == request_.wantedStatus ? platform::ResponseDisposition::allow
                                                            : platform::ResponseDisposition::cancel;
    }

    void didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) override {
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

std::optional<Fetched> fetchManifest(platform::Http& http, const std::string& url, Interruption& interruption) {
    platform::Request request;
    request.url = url;
    request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    request.timeoutInterval = manifestTimeout;
    request.maxBodyBytes = manifestBodyLimit;
    // Shared with the handler, which may run after an interrupted wait has returned.
    struct Slot {
        std::optional<Fetched> fetched;
    };
    const auto slot = std::make_shared<Slot>();
    http.sharedSession().dataTask(
        request, [slot, &interruption](std::optional<std::string> body, std::optional<platform::Response> response,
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
    platform::SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = imageRequestTimeout;
    configuration.timeoutIntervalForResource = imageResourceTimeout;
    configuration.requestCachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    // Destroyed first: it cancels the transfer and waits for its completion event.
    const auto session = http.makeEphemeralSession(configuration, delegate, *queue);
    platform::Request image;
    image.url = request.url;
    image.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    image.timeoutInterval = imageRequestTimeout;
    if (request.rangeStart) image.headers.emplace_back("Range", "bytes=" + std::to_string(*request.rangeStart) + "-");
    session->dataTask(image);
    if (!interruption.waitUntil([&] { return delegate.done(); })) return std::nullopt;
    return delegate.served();
}

}  // namespace check_release
