/*
 * Requests end up in vectors instead of on a network: a test reads them there, then answers by
 * calling a stored completion or the delegate kept in the session that makeEphemeralSession made.
 * FakeHttp keeps an unowned pointer to that session.
 */
#include "tests/support/fake_http.h"

namespace testing_support {

void FakeSharedSession::dataTask(const platform::Request& request, platform::CompletionHandler completion) {
    tasks.push_back({request, std::move(completion)});
}

void FakeSession::dataTask(const platform::Request& request) { requests.push_back(request); }

std::unique_ptr<platform::Session> FakeHttp::makeEphemeralSession(const platform::SessionConfiguration& configuration,
                                                                  platform::DataDelegate& delegate,
                                                                  platform::OperationQueue& queue) {
    auto made = std::make_unique<FakeSession>();
    made->configuration = configuration;
    made->delegate = &delegate;
    made->queue = &queue;
    // Valid only until the caller destroys the session it is about to own.
    session = made.get();
    return made;
}

std::string headerValue(const platform::Request& request, const std::string& name) {
    for (const auto& [key, value] : request.headers)
        if (key == name) return value;
    return "";
}

platform::Response partialContent(std::int64_t first, std::int64_t total) {
    // The range includes its last byte, counted from zero: first 100 of total 250 gives "bytes
    // 100-249/250".
    return {true, 206,
            {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(total - 1) + "/" +
                                   std::to_string(total)}}};
}

}  // namespace testing_support
