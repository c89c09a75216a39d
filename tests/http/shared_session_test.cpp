// The shared session with a completion handler on real libcurl against the scripted fixture server.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "manifest/requests.h"
#include "platform/http_curl.h"
#include "platform/queues_threads.h"
#include "tests/http/http_servers.h"
#include "tests/http/recording_delegate.h"

namespace {

using http_test::FixtureServer;
using http_test::patternBytes;
using nlohmann::json;

constexpr std::int64_t mebibyte = 1 << 20;

// What the completion handler was given, the thread it ran on and how often it was called.
struct Completion {
    std::optional<std::string> body;
    std::optional<platform::Response> response;
    std::optional<std::string> error;
    std::thread::id thread;
    int calls = 0;
};

// Runs one task on the shared session of a fresh Http, which is destroyed (joining its workers)
// before the calls are counted.
Completion fetch(const platform::Request& request) {
    // These outlive the inner block because the handler refers to them, and it may run until the
    // Http is destroyed at the end of that block.
    std::mutex mutex;
    std::condition_variable called;
    Completion completion;
    {
        const auto http = platform::makeCurlHttp(http_test::certs().ca.string());
        http->sharedSession().dataTask(request, [&](std::optional<std::string> body,
                                                    std::optional<platform::Response> response,
                                                    std::optional<std::string> error) {
            std::lock_guard lock(mutex);
            completion.body = std::move(body);
            // The handler may be called again by mistake; counting calls, not just setting a flag,
            // makes that visible after the workers are joined.
            completion.response = response;
            completion.error = std::move(error);
            completion.thread = std::this_thread::get_id();
            ++completion.calls;
            called.notify_all();
        });
        // Declared after http, so the lock is released before http is destroyed. Otherwise a
        // further handler call would wait for the mutex while the destructor waited for its
        // worker.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(called.wait_for(lock, std::chrono::seconds(60), [&] { return completion.calls > 0; }));
    }
    // No lock is needed from here on, since the workers have been joined. The thread check then
    // shows that the handler did not run on the caller's thread.
    EXPECT_EQ(completion.calls, 1);
    EXPECT_NE(completion.thread, std::this_thread::get_id());
    return completion;
}

// The defaults suit a plain fetch: 60 s for the timeout, no body cap (-1) and 600 s for the whole
// request. Tests shorten just the limit they are about.
Completion fetch(const std::string& url, double timeout = 60, std::int64_t maxBodyBytes = -1, double deadline = 600) {
    platform::Request request;
    request.url = url;
    request.timeoutInterval = timeout;
    request.deadline = deadline;
    request.maxBodyBytes = maxBodyBytes;
    return fetch(request);
}

TEST(SharedSession, CompletesWithBodyAndStatus) {
    FixtureServer server(json{{"/latest.json", {{{"body", "{\"files\": {}}"}}}},
                              {"/missing", {{{"status", 404}, {"body", "missing"}}}}});
    const auto found = fetch(server.url("/latest.json"), 20, mebibyte);
    ASSERT_TRUE(found.response);
    EXPECT_TRUE(found.response->isHTTP);
    EXPECT_EQ(found.response->statusCode, 200);
    EXPECT_EQ(found.body, "{\"files\": {}}");
    EXPECT_EQ(found.error, std::nullopt);

    // An HTTP error status is still a completed exchange: the 404 arrives as a response together
    // with its body.
    const auto missing = fetch(server.url("/missing"));
    ASSERT_TRUE(missing.response);
    EXPECT_EQ(missing.response->statusCode, 404);
    EXPECT_EQ(missing.body, "missing");
}

// The cap is inclusive: a body of 1048576 bytes is kept and one of 1048577 is dropped with an
// error. The endless case declares 2^40 bytes, far more than could arrive within the 60 s that
// fetch waits, so it passes just when the transfer stops early.
TEST(SharedSession, BodyCapCancelsALongerBody) {
    struct Case {
        const char* name;
        std::size_t size;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"exactly the cap", mebibyte, true},
        {"one byte over", mebibyte + 1, false},
        {"endless", std::size_t{1} << 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer server(json{{"/latest.json", {{{"body_size", c.size}}}}});
        const auto completion = fetch(server.url("/latest.json"), 20, mebibyte);
        ASSERT_TRUE(completion.response);
        // The head came before the cap was crossed, so the response is reported even when the body
        // is dropped.
        EXPECT_EQ(completion.response->statusCode, 200);
        EXPECT_EQ(completion.body.has_value(), c.kept);
        EXPECT_EQ(completion.error.has_value(), !c.kept);
        if (c.kept) {
            EXPECT_EQ(*completion.body, patternBytes(0, c.size));
        }
    }
}

// Whatever ends the transfer, the handler gets an error and no body, not even the 10 bytes that
// arrived before a stall or cut. The response is present if the head had been received by then.
TEST(SharedSession, FailuresCompleteWithoutBody) {
    FixtureServer stalling(json{{"/latest.json", {{{"body_size", 100}, {"stall_after", 10}}}}});
    FixtureServer untrusted(json{{"/latest.json", {{{"body", "{}"}}}}}, FixtureServer::Certificate::untrusted);
    FixtureServer cut(json{{"/latest.json", {{{"body_size", 100}, {"cut_after", 10}}}}});
    // One byte every 0.2 s is never idle for long: only the deadline ends it.
    FixtureServer trickling(json{{"/latest.json", {{{"body_size", 100}, {"trickle", 0.2}}}}});
    struct Case {
        const char* name;
        std::string url;
        // True where the server sends its head before the failure; a refused certificate or
        // connection fails before there is one.
        bool head;
        double deadline;
    };
    // The trickle would take about 100 * 0.2 = 20 s. Its gaps stay below the 3 s timeout used in
    // the loop, so the 4 s deadline is what stops it. The other rows keep a deadline of 600 s,
    // which leaves the stall to the timeout.
    const std::vector<Case> cases = {
        {"stall", stalling.url("/latest.json"), true, 600},
        {"cut", cut.url("/latest.json"), true, 600},
        {"certificate nobody trusts", untrusted.url("/latest.json"), false, 600},
        {"nothing listening", "https://127.0.0.1:" + http_test::closedPort() + "/latest.json", false, 600},
        {"trickle past the deadline", trickling.url("/latest.json"), true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Long enough for a TLS handshake on a loaded machine under a sanitizer.
        const auto completion = fetch(c.url, 3, -1, c.deadline);
        EXPECT_EQ(completion.response.has_value(), c.head);
        EXPECT_FALSE(completion.body);
        EXPECT_TRUE(completion.error);
    }
}

// As the installer and check-release ask, on both sessions: the program's name and version, and
// this system's.
TEST(SharedSession, EveryRequestOfTheInstallersNamesTheProgramAndTheSystemInItsUserAgent) {
    FixtureServer server(json{{"/downloads/latest.json", {{{"body", "{}"}}}},
                              {"/downloads/Tavrino-2.0.dmg", {{{"body_size", 5000}}}}});
    const std::string directory = server.url("/downloads/");
    // The result is not needed, because the assertions below read the request from the server's
    // log.
    fetch(manifestRequest(directory));
    const auto queue = platform::makeThreadOperationQueue();
    queue->setMaxConcurrentOperationCount(1);
    const auto http = platform::makeCurlHttp(http_test::certs().ca.string());
    http_test::fetchWithDelegate(*http, *queue, imageRequest(directory, "Tavrino-2.0.dmg", 1000),
                                 downloadSessionConfiguration());

    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const std::string expected = std::string("install-tavrino/") + INSTALLER_PROJECT_VERSION + " (" + names.sysname +
                                 " " + names.machine + ")";
    const auto requests = server.requests();
    // One request from the shared session and one from the delegate session; a missing or repeated
    // request would make the loop below prove less than it seems to.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request["path"].get<std::string>());
        // Collecting all User-Agent fields, not just the first, makes both a missing and a doubled
        // header fail.
        std::vector<std::string> agents;
        for (const auto& header : request["headers"])
            if (header[0] == "User-Agent") agents.push_back(header[1]);
        EXPECT_EQ(agents, std::vector<std::string>{expected});
    }
}

}  // namespace
