// The delegate session against nginx, a real peer: full, ranged and unsatisfiable requests, over
// HTTP/1.1.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/http_curl.h"
#include "platform/queues_threads.h"
#include "tests/http/http_servers.h"
#include "tests/http/recording_delegate.h"

namespace {

// The tail and last-byte rows compare against slices of the same random image, so a body that
// starts at a wrong offset would not match.
TEST(Nginx, FullRangedAndUnsatisfiableRequests) {
    constexpr std::size_t size = 3'000'000;
    std::string image(size, '\0');
    // The fixed seed makes the same image on each run, which keeps a failure repeatable.
    std::mt19937 random(7);
    for (char& byte : image) byte = static_cast<char>(random());
    const http_test::TempDir root;
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before nginx starts.
    std::ofstream(root.path() / "image.dmg", std::ios::binary) << image;
    const http_test::NginxServer nginx(root.path());

    const auto queue = platform::makeThreadOperationQueue();
    // fetchWithDelegate expects all events on the one thread it finds for the queue, hence a
    // serial queue.
    queue->setMaxConcurrentOperationCount(1);
    const auto http = platform::makeCurlHttp(http_test::certs().ca.string());
    struct Case {
        const char* name;
        std::optional<std::string> range;
        int status;
        std::string body;
        bool error;
    };
    // Offsets count from 0: 2999999 is the last byte and yields a body of one, while 3000000 is
    // the first offset past the end and yields 416. RecordingDelegate cancels on that head, so the
    // body stays empty and an error is expected.
    const std::vector<Case> cases = {
        {"full", std::nullopt, 200, image, false},
        {"tail", "bytes=1234567-", 206, image.substr(1234567), false},
        {"last byte", "bytes=" + std::to_string(size - 1) + "-", 206, image.substr(size - 1), false},
        {"past the end", "bytes=" + std::to_string(size) + "-", 416, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Request request;
        request.url = nginx.url("/image.dmg");
        if (c.range) request.headers.emplace_back("Range", *c.range);
        const auto outcome = http_test::fetchWithDelegate(*http, *queue, request);
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, c.status);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary; the
        // size is shown instead.
        EXPECT_TRUE(outcome.body == c.body) << outcome.body.size() << " bytes";
        EXPECT_EQ(outcome.error.has_value(), c.error);
    }
    // The server offers HTTP/2; the download keeps to HTTP/1.1, which is faster for it.
    const auto lines = nginx.requestLines(cases.size());
    ASSERT_EQ(lines.size(), cases.size());
    for (const auto& line : lines) EXPECT_EQ(line, "GET /image.dmg HTTP/1.1");
}

}  // namespace
