#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace testing_support {

// A shared session that keeps each request with its completion handler, for the test to answer.
class FakeSharedSession final : public platform::SharedSession {
public:
    struct Task {
        platform::Request request;
        platform::CompletionHandler completion;
    };
    void dataTask(const platform::Request& request, platform::CompletionHandler completion) override;
    std::vector<Task> tasks;
};

// A delegate session that records requests; the test feeds the delegate events itself.
class FakeSession final : public platform::Session {
public:
    void dataTask(const platform::Request& request) override;
    void invalidateAndCancel() override { ++invalidations; }

    std::vector<platform::Request> requests;
    int invalidations = 0;
    platform::SessionConfiguration configuration;
    platform::DataDelegate* delegate = nullptr;
    platform::OperationQueue* queue = nullptr;
};

class FakeTask final : public platform::DataTask {
public:
    void cancel() override { ++cancels; }
    int cancels = 0;
};

class FakeHttp final : public platform::Http {
public:
    platform::SharedSession& sharedSession() override { return shared; }
    std::unique_ptr<platform::Session> makeEphemeralSession(const platform::SessionConfiguration& configuration,
                                                            platform::DataDelegate& delegate,
                                                            platform::OperationQueue& queue) override;

    std::optional<std::string> proxyFor(const std::string&) override { return proxy; }

    FakeSharedSession shared;
    FakeSession* session = nullptr;  // the last session made; owned by whoever asked for it
    std::optional<std::string> proxy;  // the proxy every request goes through
};

// The value of a request's header, or "" when it has none.
std::string headerValue(const platform::Request& request, const std::string& name);

// The head of a 206 for the bytes of an image of total bytes from first to its end, as a server
// gives it: with their Content-Range.
platform::Response partialContent(std::int64_t first, std::int64_t total);

}  // namespace testing_support
