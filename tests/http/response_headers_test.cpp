// The final response head's header fields, as both sessions hand them over.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/http_curl.h"
#include "platform/queues_threads.h"
#include "tests/http/http_servers.h"
#include "tests/http/recording_delegate.h"

namespace {

using http_test::certs;
using nlohmann::json;
using Fields = platform::Response::Fields;

// The fields with these names, in the order received.
Fields only(const Fields& fields, const std::set<std::string>& names) {
    // Names match by exact case and a repeated field is kept each time it occurs, so a renamed,
    // reordered or duplicated field makes the comparison with the expected list fail.
    Fields kept;
    for (const auto& field : fields)
        if (names.count(field.first)) kept.push_back(field);
    return kept;
}

// Turns the shared session's callback into a blocking call: it waits up to 60 s for the completion
// and returns the head it delivered, or an empty optional if none came.
std::optional<platform::Response> sharedSessionHead(platform::Http& http, const std::string& url) {
    std::mutex mutex;
    std::condition_variable called;
    bool done = false;
    std::optional<platform::Response> head;
    platform::Request request;
    request.url = url;
    http.sharedSession().dataTask(request, [&](auto, std::optional<platform::Response> response, auto) {
        // Notifying while the lock is held means the waiting thread cannot return, and so destroy
        // the condition variable, until notify_all is done.
        std::lock_guard lock(mutex);
        head = std::move(response);
        done = true;
        called.notify_all();
    });
    // The predicate covers a completion that arrives before the wait begins, when the notification
    // alone would be missed.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(called.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    return head;
}

TEST(ResponseHeaders, AreTheFinalHeadsFieldsAsReceived) {
    // The redirect's own fields must not show through; a folded field arrives as one value.
    const http_test::FixtureServer server(json{
        {"/old", {{{"redirect", "/older?hop=1"}, {"headers", {{"X-Only-On-The-Redirect", "1"}}}}}},
        {"/older", {{{"redirect", "/new"}}}},
        {"/new",
         {{{"body", "twelve bytes"},
           {"headers", {{"Cache-Control", "  max-age=60  "}, {"X-Folded", "first\r\n\tsecond"}, {"x-lower", "v"}}}}}},
    });
    // "twelve bytes" is 12 characters long. The blanks around max-age=60 are trimmed, and the line
    // break and tab inside X-Folded become one space.
    const Fields expected = {{"Content-Length", "12"}, {"Cache-Control", "max-age=60"},
                             {"X-Folded", "first second"}, {"x-lower", "v"}};
    // The last two names are missing from the expected fields on purpose: if a redirect's head
    // leaked through, they would survive the filter and break the equality.
    const std::set<std::string> names = {"Content-Length", "Cache-Control", "X-Folded", "x-lower",
                                         "X-Only-On-The-Redirect", "Location"};

    const auto http = platform::makeCurlHttp(certs().ca.string());
    const auto shared = sharedSessionHead(*http, server.url("/old"));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->statusCode, 200);
    EXPECT_EQ(only(shared->headerFields, names), expected);
    // Each redirect's target, resolved, and the address that gave the final head.
    const std::vector<std::string> hops = {server.url("/older?hop=1"), server.url("/new")};
    EXPECT_EQ(shared->redirects, hops);
    EXPECT_EQ(shared->url, server.url("/new"));

    const auto queue = platform::makeThreadOperationQueue();
    // With one operation at a time the queue has a single thread to compare against, which
    // fetchWithDelegate looks up first and then expects for each event.
    queue->setMaxConcurrentOperationCount(1);
    platform::Request request;
    request.url = server.url("/old");
    const auto delegated = http_test::fetchWithDelegate(*http, *queue, request);
    ASSERT_TRUE(delegated.response);
    EXPECT_EQ(only(delegated.response->headerFields, names), expected);
    EXPECT_EQ(delegated.response->redirects, hops);
    EXPECT_EQ(delegated.response->url, server.url("/new"));
}

}  // namespace
