// The one table that decides what a reply's head means for the part file, row by row.
#include <gtest/gtest.h>

#include "download/reply_verdict.h"

namespace {

using platform::Response;
using Fields = Response::Fields;

constexpr std::int64_t size = 2000000;

struct Row {
    const char* name;
    Response head;
    std::int64_t held;
    ReplyAction action;
    std::int64_t writeFrom;
    std::int64_t announcedTotal;
};

Response partial(const std::string& range, Fields more = {}) {
    more.insert(more.begin(), {"Content-Range", range});
    return {true, 206, more};
}

TEST(ReplyVerdict, EachHeadMeansOneThingForThePartFile) {
    using A = ReplyAction;
    const std::string tail = "bytes 1000-1999999/2000000";
    const std::vector<Row> rows = {
        {"not HTTP", {false, 200}, 1000, A::refuseAndRetry, 1000, -1},
        // A whole body: to a fresh request the image, to a range the image only at its own length.
        {"200 fresh", {true, 200}, 0, A::continueDownload, 0, -1},
        {"200 fresh with a length", {true, 200, {{"Content-Length", "2000000"}}}, 0, A::continueDownload, 0, size},
        {"200 fresh, shorter than size", {true, 200, {{"Content-Length", "1999999"}}}, 0, A::continueDownload, 0,
         1999999},
        {"200 to a range, no length", {true, 200}, 1000, A::continueDownload, 0, 1000},
        {"200 to a range, the image's length", {true, 200, {{"Content-Length", "2000000"}}}, 1000,
         A::continueDownload, 0, size},
        {"200 to a range, another length", {true, 200, {{"Content-Length", "5120"}}}, 1000, A::refuseAndRetry, 1000,
         -1},
        {"200 to a range, one byte short", {true, 200, {{"Content-Length", "1999999"}}}, 1000, A::refuseAndRetry,
         1000, -1},
        // A sign-in page is never the image, whatever its length.
        {"200 page, fresh", {true, 200, {{"Content-Type", "text/html; charset=utf-8"}}}, 0, A::refuseAndRetry, 0, -1},
        {"200 page to a range", {true, 200, {{"Content-Type", "TEXT/HTML"}, {"Content-Length", "2000000"}}}, 1000,
         A::refuseAndRetry, 1000, -1},
        {"200 of another type", {true, 200, {{"Content-Type", "application/octet-stream"}}}, 1000,
         A::continueDownload, 0, 1000},
        {"200 of a type that starts like a page", {true, 200, {{"Content-Type", "text/htmlx"}}}, 0,
         A::continueDownload, 0, -1},
        // A compressed whole body's length counts compressed bytes: it says nothing of the image.
        {"200 compressed to a range, another length",
         {true, 200, {{"Content-Encoding", "gzip"}, {"Content-Length", "5120"}}}, 1000, A::continueDownload, 0, 1000},
        {"200 compressed, fresh", {true, 200, {{"Content-Encoding", "gzip"}, {"Content-Length", "5120"}}}, 0,
         A::continueDownload, 0, -1},
        // A range continues the part file only from where it ends, or takes it over from byte 0.
        {"206 from the bytes held", partial(tail), 1000, A::continueDownload, 1000, size},
        {"206 from the bytes held, its length agreeing", partial(tail, {{"Content-Length", "1999000"}}), 1000,
         A::continueDownload, 1000, size},
        {"206 from byte 0 to a range", partial("bytes 0-1999999/2000000"), 1000, A::continueDownload, 0, size},
        {"206 to a fresh request", partial("bytes 0-1999999/2000000"), 0, A::continueDownload, 0, size},
        {"206 with an unknown total", partial("bytes 1000-1999999/*"), 1000, A::continueDownload, 1000, -1},
        {"206 from before the bytes held", partial("bytes 500-1999999/2000000"), 1000, A::restartFromZero, 1000, -1},
        {"206 from past the bytes held", partial("bytes 1500-1999999/2000000"), 1000, A::restartFromZero, 1000, -1},
        {"206 without a Content-Range", {true, 206}, 1000, A::restartFromZero, 1000, -1},
        {"206 with a Content-Range that cannot be read", partial("bytes 1000-/2000000"), 1000, A::restartFromZero,
         1000, -1},
        {"206 whose range ends past its total", partial("bytes 1000-2000000/2000000"), 1000, A::restartFromZero, 1000,
         -1},
        // Offsets of compressed bytes, or a total of another file, are not the image's.
        {"206 compressed", partial(tail, {{"Content-Encoding", "gzip"}}), 1000, A::restartFromZero, 1000, -1},
        {"206 whose total is short of size", partial("bytes 1000-1999998/1999999"), 1000, A::restartFromZero, 1000,
         -1},
        {"206 whose total is past size", partial("bytes 1000-2000000/2000001"), 1000, A::restartFromZero, 1000, -1},
        // A length shorter than the range would crawl: the two headers must agree.
        {"206 whose length is shorter than its range", partial(tail, {{"Content-Length", "1024"}}), 1000,
         A::restartFromZero, 1000, -1},
        {"206 whose length is longer than its range", partial(tail, {{"Content-Length", "1999001"}}), 1000,
         A::restartFromZero, 1000, -1},
        {"416", {true, 416, {{"Content-Range", "bytes */2000000"}}}, 1000, A::restartFromZero, 1000, -1},
        {"416 without a Content-Range", {true, 416}, 1000, A::restartFromZero, 1000, -1},
        // The server says the image ends at the bytes held: nothing to throw away, nothing to fetch.
        {"416 whose total is the bytes held", {true, 416, {{"Content-Range", "bytes */1000"}}}, 1000, A::damaged, 1000,
         1000},
        {"404", {true, 404}, 1000, A::refuseAndRetry, 1000, -1},
        {"503", {true, 503, {{"Retry-After", "120"}}}, 1000, A::refuseAndRetry, 1000, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReplyVerdict verdict = judgeReply(row.head, row.held, size);
        EXPECT_EQ(verdict.action, row.action);
        EXPECT_EQ(verdict.writeFrom, row.writeFrom);
        EXPECT_EQ(verdict.announcedTotal, row.announcedTotal);
        EXPECT_EQ(verdict.reason.empty(), row.action == A::continueDownload) << verdict.reason;
    }
}

TEST(ReplyVerdict, ABusyServerIsGivenTheTimeItAsksFor) {
    // 1994-11-06 08:49:37 UTC.
    constexpr double then = 784111777;
    struct Case {
        const char* name;
        Response head;
        std::optional<double> seconds;
    };
    const auto asking = [](int status, const std::string& value) {
        return Response{true, status, {{"Retry-After", value}}};
    };
    const std::vector<Case> cases = {
        {"503 in seconds", asking(503, "120"), 120},
        {"429 in seconds", asking(429, "3600"), 3600},
        {"an HTTP date", asking(503, "Sun, 06 Nov 1994 08:59:37 GMT"), 600},
        {"the obsolete long date", asking(503, "Sunday, 06-Nov-94 08:50:37 GMT"), 60},
        {"the obsolete short date", asking(503, "Sun Nov  6 08:51:37 1994"), 120},
        {"a date in the past", asking(503, "Sun, 06 Nov 1994 08:00:00 GMT"), 0},
        {"another status", asking(500, "120"), std::nullopt},
        {"no field", {true, 503}, std::nullopt},
        {"not a number or a date", asking(503, "soon"), std::nullopt},
        {"a negative count", asking(503, "-5"), std::nullopt},
        {"a date that does not exist", asking(503, "Sun, 31 Feb 1994 08:59:37 GMT"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::retryAfter(c.head, then), c.seconds);
    }
}

}  // namespace
