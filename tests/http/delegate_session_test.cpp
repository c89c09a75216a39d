// The ephemeral delegate session on real libcurl against the scripted fixture server.
#include <gtest/gtest.h>

#include <set>

#include "platform/http_curl.h"
#include "platform/queues_threads.h"
#include "tests/http/http_servers.h"
#include "tests/http/recording_delegate.h"

namespace {

using http_test::certs;
using http_test::FixtureServer;
using http_test::patternBytes;
using http_test::RecordingDelegate;
using nlohmann::json;

// 2^40 bytes, far more than a test can transfer, so a task with this body ends by being cancelled
// and not by completing.
constexpr std::size_t endless = std::size_t{1} << 40;

// Members are destroyed in reverse order, so the client goes before the queue its sessions call
// back on. Sessions and delegates are locals of the tests and go before both.
class DelegateSession : public ::testing::Test {
protected:
    // One operation at a time keeps the delegate's calls in order. It also lets a test wait for
    // earlier calls by queueing one more behind them.
    void SetUp() override { queue->setMaxConcurrentOperationCount(1); }

    // For tests that only look at the end result. Those that must act in the middle of a transfer
    // set up a RecordingDelegate and a session themselves.
    http_test::Outcome fetch(const platform::Request& request, const platform::SessionConfiguration& configuration = {}) {
        return http_test::fetchWithDelegate(*http, *queue, request, configuration);
    }

    std::unique_ptr<platform::OperationQueue> queue = platform::makeThreadOperationQueue();
    std::unique_ptr<platform::Http> http = platform::makeCurlHttp(certs().ca.string());
};

// The fixture server's options for TLS 1.2 with this one suite.
std::vector<std::string> tls12Only(const std::string& suite) { return {"--ciphers", suite, "--tls-max", "1.2"}; }

platform::Request get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::Request request;
    request.url = url;
    request.headers = std::move(headers);
    // A stored reply must not answer in the server's place, since tests compare the requests the
    // server saw.
    request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    return request;
}

TEST_F(DelegateSession, DeliversTheBodyInPiecesBetweenResponseAndCompletion) {
    FixtureServer server(json{{"/image", {{{"body_size", 300000}}}}});
    const auto outcome = fetch(get(server.url("/image")));
    ASSERT_TRUE(outcome.response);
    EXPECT_TRUE(outcome.response->isHTTP);
    EXPECT_EQ(outcome.response->statusCode, 200);
    // A client that collected the body and delivered it whole would fail here. The comparison
    // below then shows that no piece was lost, repeated or out of order.
    EXPECT_GT(outcome.pieces, 1u);
    EXPECT_EQ(outcome.body, patternBytes(0, 300000));
    EXPECT_EQ(outcome.error, std::nullopt);
}

TEST_F(DelegateSession, SendsTheRequestsHeadersAndNoOthers) {
    FixtureServer server(json{{"/image", {{{"body_size", 100}}}}});
    fetch(get(server.url("/image"), {{"Range", "bytes=7-"}, {"X-Probe", "1"}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Being a set, it ignores the order of the headers and would not show one sent twice.
    std::set<std::string> names;
    for (const auto& header : requests[0]["headers"]) names.insert(header[0].get<std::string>());
    // Host and Accept are curl's own; nothing asks for a compressed or uncached body.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "Range", "X-Probe"}));
    EXPECT_EQ(requests[0]["range"], "bytes=7-");
}

// A server may compress a body it was not asked to compress. Decoded, as the platform's URL loading
// does, the bytes are the file's own; as they came, they would be neither the file nor its size.
TEST_F(DelegateSession, DecodesABodyCompressedUnasked) {
    for (const char* coding : {"gzip", "deflate"}) {
        SCOPED_TRACE(coding);
        FixtureServer server(json{{"/image", {{{"body_size", 300000}, {"compress", coding}}}}});
        const auto outcome = fetch(get(server.url("/image")));
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 200);
        EXPECT_EQ(outcome.body, patternBytes(0, 300000));
        EXPECT_EQ(outcome.error, std::nullopt);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Shows that the coding really was unasked, so decoding must not depend on the request
        // having offered it.
        for (const auto& header : requests[0]["headers"]) EXPECT_NE(header[0], "Accept-Encoding");
    }
}

// A reply with an error status still hands over its response, so a caller can read the status, but
// it ends with an error and an empty body. A 200 to a range request is no error: the caller has to
// look at the status to know that the body starts at 0 and not at 1000.
TEST_F(DelegateSession, StatusAndRangeAnswers) {
    struct Case {
        const char* name;
        json reply;
        std::optional<std::string> range;
        int status;
        std::string body;
        bool error;
    };
    // Of 5000 bytes, "bytes=1000-" leaves the 4000 from 1000 to 4999. "bytes=5000-" starts one
    // past the last byte, hence 416.
    const std::vector<Case> cases = {
        {"range honoured", {{"body_size", 5000}}, "bytes=1000-", 206, patternBytes(1000, 5000), false},
        {"range ignored", {{"body_size", 5000}, {"range", "ignore"}}, "bytes=1000-", 200, patternBytes(0, 5000), false},
        {"no range", {{"body_size", 5000}}, std::nullopt, 200, patternBytes(0, 5000), false},
        // A refused head ends the task before its body (the server's error page) is delivered.
        {"range past the end", {{"body_size", 5000}}, "bytes=5000-", 416, "", true},
        {"server error", {{"status", 500}, {"body", "server error page"}}, std::nullopt, 500, "", true},
        {"not found", {{"status", 404}, {"body", "missing"}}, std::nullopt, 404, "", true},
    };
    json script;
    // Each case has its index as its path, "/0", "/1" and so on, so that one server can answer
    // them all.
    for (std::size_t i = 0; i < cases.size(); ++i) script["/" + std::to_string(i)] = {cases[i].reply};
    FixtureServer server(script);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        const auto outcome = fetch(get(server.url("/" + std::to_string(i)), headers));
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, c.status);
        EXPECT_EQ(outcome.body, c.body);
        EXPECT_EQ(outcome.error.has_value(), c.error);
    }
}

// Neither the 200 nor the bytes received show that a body is whole: here 100000 of 300000 bytes
// arrive under a good status, and only the error at completion tells the caller.
TEST_F(DelegateSession, ConnectionDroppedMidBodyCompletesWithErrorAfterTheBytesSoFar) {
    FixtureServer server(json{{"/image", {{{"body_size", 300000}, {"cut_after", 100000}}}}});
    const auto outcome = fetch(get(server.url("/image")));
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_EQ(outcome.body, patternBytes(0, 100000));
    EXPECT_TRUE(outcome.error);
}

// Four kinds of limit are tried: on idle time, on the whole request, on the whole transfer as the
// session sets it, and on the reply head. Each case makes the limit it is after small enough to
// strike first and leaves the others generous, and the exact error text shows which one ended the
// transfer.
TEST_F(DelegateSession, StallOrTrickleEndsTheTransferAtItsLimitWhichItsErrorNames) {
    struct Case {
        const char* name;
        json reply;
        // Seconds without any data. The session has such a limit as well and the smaller one
        // counts: 3 against 60 and 60 against 3 both end after 3 s.
        double requestTimeout;
        double requestDeadline;
        double headDeadline;
        // The first number is the session's idle limit and the second its limit on a whole
        // transfer, both in seconds.
        platform::SessionConfiguration configuration;
        // Whether a response is expected. A reply whose head never became complete delivers none.
        bool head;
        std::size_t bytes;  // at least
        std::string error;
    };
    const std::string idle = "timed out: nothing received for 3 s";
    const std::string whole = "timed out: not complete within 3 s";
    // The trickle cases allow 1 s of idle time yet expect the 3 s message, so they also show that
    // arriving bytes restart the idle timer. If they didn't, the error would speak of 1 s.
    const std::vector<Case> cases = {
        // Long enough for a TLS handshake on a loaded machine under a sanitizer, short for a test.
        {"stall mid-body, request timeout", {{"body_size", 5000}, {"stall_after", 1000}}, 3, 600, 600, {60, 600},
         true, 1000, idle},
        {"stall after the head, session timeout", {{"body_size", 5000}, {"stall_after", 0}}, 60, 600, 600, {3, 600},
         true, 0, idle},
        {"no head at all", {{"body_size", 5000}, {"delay_head", 3600}}, 1, 600, 600, {60, 600}, false, 0,
         "timed out: nothing received for 1 s"},
        {"resource timeout", {{"body_size", 5000}, {"stall_after", 1000}}, 60, 600, 600, {60, 3}, true, 1000, whole},
        // Never idle for long, so only a limit on the whole request ends it.
        {"trickle past the request's deadline", {{"body_size", 5000}, {"trickle", 0.1}}, 1, 3, 600, {60, 600}, true, 1,
         whole},
        {"trickle past the session's resource timeout", {{"body_size", 5000}, {"trickle", 0.1}}, 1, 600, 600, {60, 3},
         true, 1, whole},
        // Each header line resets the idle timer: only the bound on the head ends it.
        {"a head that trickles past its bound", {{"body_size", 5000}, {"head_trickle", 0.1}}, 1, 600, 3, {60, 600},
         false, 0, "timed out: no whole reply head within 3 s"},
        // Past libcurl's limit on a header's size, named for what it is rather than as memory run out.
        {"a head line too long", {{"body_size", 5000}, {"headers", {{"X-Long", std::string(200000, 'x')}}}}, 10, 600,
         600, {60, 600}, false, 0, "the reply head is too long"},
    };
    json script;
    for (std::size_t i = 0; i < cases.size(); ++i) script["/" + std::to_string(i)] = {cases[i].reply};
    FixtureServer server(script);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto request = get(server.url("/" + std::to_string(i)));
        request.timeoutInterval = c.requestTimeout;
        request.deadline = c.requestDeadline;
        request.headDeadline = c.headDeadline;
        const auto outcome = fetch(request, c.configuration);
        EXPECT_EQ(outcome.response.has_value(), c.head);
        // How much arrives before the limit depends on timing, so the size is only bounded: at
        // least what the server surely sent, less than the whole 5000. Whatever came must be an
        // exact beginning of the body.
        EXPECT_GE(outcome.body.size(), c.bytes);
        EXPECT_LT(outcome.body.size(), 5000u);
        EXPECT_EQ(outcome.body, patternBytes(0, outcome.body.size()));
        EXPECT_EQ(outcome.error, c.error);
    }
}

// Each of these must fail before the request is sent: no response, no data, an error, and nothing
// recorded by the server. The last point matters because a refused peer must not learn even the
// path that was asked for.
TEST_F(DelegateSession, FailsWithoutAResponseWhenNoTrustedPeerAnswers) {
    using Certificate = FixtureServer::Certificate;
    const json script{{"/image", {{{"body", "x"}}}}};
    FixtureServer untrusted(script, Certificate::untrusted);
    FixtureServer testCA(script);
    FixtureServer plain(script, Certificate::none);
    // A peer the test CA vouches for, that the installer's transport security refuses all the same.
    FixtureServer commonNameOnly(script, Certificate::commonNameOnly);
    // Suites without forward secrecy encrypt the key exchange to the server's RSA key, so these
    // two servers need the RSA certificate. With an ECDSA one the handshake would fail for want of
    // a common suite and prove nothing about the client's rules.
    FixtureServer noForwardSecrecy(script, Certificate::rsa, tls12Only("AES128-SHA"));
    FixtureServer noForwardSecrecyAead(script, Certificate::rsa, tls12Only("AES128-GCM-SHA256"));
    FixtureServer notAead(script, Certificate::trusted, tls12Only("ECDHE-ECDSA-AES128-SHA"));
    // A second client that is not given the test CA. The server it meets is set up like those the
    // other tests accept, so only the missing anchor can make the difference.
    const auto systemOnly = platform::makeCurlHttp("");
    struct Case {
        const char* name;
        platform::Http& http;
        // Null where nothing listens, as there is no server to ask for its requests. The servers
        // and clients are declared before the cases, which only refer to them.
        const FixtureServer* server;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"certificate nobody trusts", *http, &untrusted, untrusted.url("/image")},
        {"test CA without its anchor", *systemOnly, &testCA, testCA.url("/image")},
        {"nothing listening", *http, nullptr, "https://127.0.0.1:" + http_test::closedPort() + "/image"},
        {"plain http", *http, &plain, plain.url("/image")},
        {"host named only in the common name", *http, &commonNameOnly, commonNameOnly.url("/image")},
        {"TLS 1.2 without forward secrecy (AES128-SHA)", *http, &noForwardSecrecy, noForwardSecrecy.url("/image")},
        {"TLS 1.2 without forward secrecy (AES128-GCM-SHA256)", *http, &noForwardSecrecyAead,
         noForwardSecrecyAead.url("/image")},
        {"TLS 1.2 forward-secret but not AEAD (ECDHE-ECDSA-AES128-SHA)", *http, &notAead, notAead.url("/image")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called directly and not through fetch, because the client differs from case to case.
        const auto outcome = http_test::fetchWithDelegate(c.http, *queue, get(c.url));
        EXPECT_FALSE(outcome.response);
        EXPECT_EQ(outcome.pieces, 0u);
        EXPECT_TRUE(outcome.error);
        if (c.server) {
            EXPECT_TRUE(c.server->requests().empty());
        }
    }
}

// The counterpart of the refusals above: with the same certificates and the same way of limiting
// the server, these suites must work. Without it, a client that refused all of TLS 1.2 would pass
// the other test.
TEST_F(DelegateSession, TakesTls12WithForwardSecretAeadSuitesAndTls13) {
    using Certificate = FixtureServer::Certificate;
    const json script{{"/image", {{{"body", "x"}}}}};
    struct Case {
        const char* name;
        Certificate certificate;
        std::vector<std::string> options;
    };
    // The certificate has to fit the suite: the ECDSA suites go with the trusted one, the RSA
    // suite with the rsa one. The first server gets no options, so it is not held to TLS 1.2.
    const std::vector<Case> cases = {
        {"TLS 1.3", Certificate::trusted, {}},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", Certificate::trusted, tls12Only("ECDHE-ECDSA-AES128-GCM-SHA256")},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", Certificate::trusted, tls12Only("ECDHE-ECDSA-CHACHA20-POLY1305")},
        {"ECDHE-RSA-AES256-GCM-SHA384", Certificate::rsa, tls12Only("ECDHE-RSA-AES256-GCM-SHA384")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer server(script, c.certificate, c.options);
        const auto outcome = fetch(get(server.url("/image")));
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 200);
        EXPECT_EQ(outcome.body, "x");
    }
}

// A redirect to https is followed and only the final reply reaches the delegate. One to plain http
// ends the task with an error, and the redirect's own reply is not delivered as a response.
TEST_F(DelegateSession, FollowsRedirectsToHttpsOnly) {
    // Built first because its address goes into the other server's script.
    FixtureServer plain(json{{"/target", {{{"body", "the target"}}}}}, FixtureServer::Certificate::none);
    FixtureServer server(json{{"/to-https", {{{"redirect", "/target"}}}},
                              {"/to-http", {{{"redirect", plain.url("/target")}}}},
                              {"/target", {{{"body", "the target"}}}}});
    const auto followed = fetch(get(server.url("/to-https")));
    ASSERT_TRUE(followed.response);
    EXPECT_EQ(followed.response->statusCode, 200);
    EXPECT_EQ(followed.body, "the target");
    EXPECT_EQ(followed.error, std::nullopt);

    const auto refused = fetch(get(server.url("/to-http")));
    EXPECT_FALSE(refused.response);
    EXPECT_EQ(refused.pieces, 0u);
    EXPECT_TRUE(refused.error);

    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request["path"]);
    // The followed redirect costs two requests and the refused one a single request. Together with
    // the empty list of the plain server this shows that the client stopped at the redirect and
    // did not ask the target first.
    EXPECT_EQ(paths, (std::vector<std::string>{"/to-https", "/target", "/to-http"}));
    EXPECT_TRUE(plain.requests().empty());
}

// The delegate cancels during its first piece of data. More of the endless body may already have
// been received by then, but none of it may be delivered: exactly one piece, then the completion
// with its error.
TEST_F(DelegateSession, CancelFromTheDelegateStopsDataAtOnce) {
    FixtureServer server(json{{"/image", {{{"body_size", endless}}}}});
    // Declared before the session, so that it is still there while the session is being destroyed.
    // The two tests below keep the same order.
    RecordingDelegate delegate;
    delegate.onData = [](platform::DataTask& task) { task.cancel(); };
    const auto onThread = http_test::queueThread(*queue);
    const auto session = http->makeEphemeralSession({}, delegate, *queue);
    session->dataTask(get(server.url("/image")));
    ASSERT_TRUE(delegate.waitForCompletions(1));
    const auto outcome = http_test::summarize(delegate.events(), onThread);
    EXPECT_EQ(outcome.pieces, 1u);
    EXPECT_TRUE(outcome.error);
}

TEST_F(DelegateSession, CancelFromTheMainThreadEndsARunningTransfer) {
    FixtureServer server(json{{"/image", {{{"body_size", endless}}}}});
    RecordingDelegate delegate;
    const auto onThread = http_test::queueThread(*queue);
    const auto session = http->makeEphemeralSession({}, delegate, *queue);
    session->dataTask(get(server.url("/image")));
    // Makes sure that the transfer is under way. Cancelled earlier, the task might never have
    // connected, which is a different case.
    ASSERT_TRUE(delegate.waitForData());
    delegate.events().front().task->cancel();
    ASSERT_TRUE(delegate.waitForCompletions(1));
    // The number of pieces is not checked, because more may be delivered between the first one and
    // the cancellation from this thread.
    EXPECT_TRUE(http_test::summarize(delegate.events(), onThread).error);
}

// Covers the three states a task can be in when its session is invalidated: running, waiting its
// turn, and asked for too late. The first two complete with an error, while the third is dropped
// without any call to the delegate.
TEST_F(DelegateSession, InvalidateAndCancelEndsRunningAndQueuedTasksAndRefusesNewOnes) {
    FixtureServer server(json{{"/running", {{{"body_size", endless}}}}, {"/queued", {{{"body", "x"}}}}});
    RecordingDelegate delegate;
    const auto onThread = http_test::queueThread(*queue);
    const auto session = http->makeEphemeralSession({}, delegate, *queue);
    session->dataTask(get(server.url("/running")));
    session->dataTask(get(server.url("/queued")));
    // The first task must have reached the server before the session is invalidated, or the count
    // of one request at the end would not hold.
    ASSERT_TRUE(delegate.waitForData());

    session->invalidateAndCancel();
    ASSERT_TRUE(delegate.waitForCompletions(2));
    session->dataTask(get(server.url("/queued")));
    http_test::queueThread(*queue);  // anything the last call queued has run by now

    auto events = delegate.events();
    // The first completion ends the running task, so the events are split just after it: response,
    // data, completion, completion gives three events and one. The wait for two completions above
    // guarantees that one is found, so adding 1 cannot step past the end.
    const auto queuedStart = std::find_if(events.begin(), events.end(), [](const auto& event) {
        return event.kind == RecordingDelegate::Kind::completion;
    }) + 1;
    const std::vector<RecordingDelegate::Event> running(events.begin(), queuedStart);
    const std::vector<RecordingDelegate::Event> queued(queuedStart, events.end());
    EXPECT_TRUE(http_test::summarize(running, onThread).error);
    ASSERT_EQ(queued.size(), 1u) << "the queued task completes, and nothing of the refused one comes";
    EXPECT_EQ(queued[0].kind, RecordingDelegate::Kind::completion);
    EXPECT_TRUE(queued[0].error);
    const auto requests = server.requests();
    // Counted at the server, since the delegate's events alone could not tell a task that never
    // started from one cancelled just after it connected.
    ASSERT_EQ(requests.size(), 1u) << "the queued task never connected";
    EXPECT_EQ(requests[0]["path"], "/running");
}

}  // namespace
