// URL loading handed over once it has been loaded, on real libcurl against the fixture server: what
// was asked before it was there reaches it in order, and what is asked after goes to it directly.
#include <gtest/gtest.h>

#include <future>

#include "platform/deferred_http.h"
#include "platform/http_curl.h"
#include "platform/queues_threads.h"
#include "tests/http/http_servers.h"
#include "tests/http/recording_delegate.h"

namespace {

using http_test::certs;
using http_test::FixtureServer;
using http_test::RecordingDelegate;
using nlohmann::json;

constexpr std::size_t endless = std::size_t{1} << 40;

platform::Request get(const std::string& url) {
    platform::Request request;
    request.url = url;
    return request;
}

struct SharedOutcome {
    std::promise<std::optional<std::string>> body;
    platform::CompletionHandler handler() {
        return [this](std::optional<std::string> delivered, std::optional<platform::Response>, std::optional<std::string>) {
            body.set_value(std::move(delivered));
        };
    }
};

class DeferredHttpTest : public ::testing::Test {
protected:
    void SetUp() override { queue->setMaxConcurrentOperationCount(1); }

    std::unique_ptr<platform::OperationQueue> queue = platform::makeThreadOperationQueue();
    const std::unique_ptr<platform::Http> loaded = platform::makeCurlHttp(certs().ca.string());
    std::promise<platform::Http*> arrival;
};

// Two tasks and then the cancellation, all before the implementation is there: both tasks complete
// with the cancellation's error (had it gone first they would have been refused and never complete),
// and a task asked for afterwards is refused by the same, invalidated, session.
TEST_F(DeferredHttpTest, CallsMadeBeforeItIsLoadedReachItInOrder) {
    FixtureServer server(json{{"/manifest", {{{"body", "{}"}}}}, {"/running", {{{"body_size", endless}}}},
                              {"/queued", {{{"body", "x"}}}}});
    platform::DeferredHttp http(arrival.get_future().share(), [] {});
    RecordingDelegate delegate;
    SharedOutcome manifest;
    const auto session = http.makeEphemeralSession({}, delegate, *queue);
    http.sharedSession().dataTask(get(server.url("/manifest")), manifest.handler());
    session->dataTask(get(server.url("/running")));
    session->dataTask(get(server.url("/queued")));
    session->invalidateAndCancel();
    EXPECT_TRUE(server.requests().empty());

    arrival.set_value(loaded.get());
    EXPECT_EQ(manifest.body.get_future().get(), "{}");
    ASSERT_TRUE(delegate.waitForCompletions(2));
    session->dataTask(get(server.url("/queued")));
    http_test::queueThread(*queue);  // anything the last call queued has run by now
    const auto events = delegate.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        EXPECT_EQ(event.kind, RecordingDelegate::Kind::completion);
        EXPECT_TRUE(event.error);
    }
}

TEST_F(DeferredHttpTest, CallsMadeOnceItIsLoadedGoToItDirectly) {
    FixtureServer server(json{{"/manifest", {{{"body", "{}"}}}}, {"/image", {{{"body", "image"}}}}});
    arrival.set_value(loaded.get());
    platform::DeferredHttp http(arrival.get_future().share(), [] {});
    SharedOutcome manifest;
    http.sharedSession().dataTask(get(server.url("/manifest")), manifest.handler());
    EXPECT_EQ(manifest.body.get_future().get(), "{}");
    const auto outcome = http_test::fetchWithDelegate(http, *queue, get(server.url("/image")));
    EXPECT_EQ(outcome.body, "image");
    EXPECT_EQ(outcome.error, std::nullopt);
}

// A session dropped while its calls wait asks for the implementation, and is destroyed once they
// have reached it.
TEST_F(DeferredHttpTest, ASessionDroppedBeforeItIsLoadedAsksForItAndWaitsForItsCalls) {
    FixtureServer server(json{{"/running", {{{"body_size", endless}}}}});
    int asked = 0;
    platform::DeferredHttp http(arrival.get_future().share(), [&] {
        if (asked++ == 0) arrival.set_value(loaded.get());
    });
    RecordingDelegate delegate;
    auto session = http.makeEphemeralSession({}, delegate, *queue);
    session->dataTask(get(server.url("/running")));
    EXPECT_EQ(asked, 0);
    session.reset();
    EXPECT_EQ(asked, 1);
    http_test::queueThread(*queue);
    const auto events = delegate.events();
    EXPECT_LE(events.size(), 1u) << "a destroyed session calls its delegate at most to complete";
    for (const auto& event : events) EXPECT_EQ(event.kind, RecordingDelegate::Kind::completion);
}

}  // namespace
