#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch.h"

namespace platform {

enum class CachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData };

struct Request {
    std::string url;
    // Seconds without any progress after which the request ends as a failure.
    double timeoutInterval = 60;
    // Seconds for the whole request, from its start to its last byte, after which it ends as a
    // failure however steadily it progresses.
    double deadline = 604800;
    // Seconds from its start within which the request's final response head must be complete (every
    // interim head and followed redirect included), after which it ends as a failure however steadily
    // the head trickles in.
    double headDeadline = 604800;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    std::vector<std::pair<std::string, std::string>> headers;
    // Shared session only: a body longer than this many bytes cancels the request, which then
    // completes with no body. Negative: no limit.
    std::int64_t maxBodyBytes = -1;
    // The program's product token, "name/version"; the platform sends it as the User-Agent,
    // followed by its own description of the system. Empty: no User-Agent.
    std::string userAgent;
};

// The final response head. isHTTP is false for a response of another protocol.
struct Response {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // A head that names no fields is written {isHTTP, statusCode}.
    Response(bool http = true, int status = 0, Fields fields = {}, std::string answeredBy = {})
        : isHTTP(http), statusCode(status), headerFields(std::move(fields)), url(std::move(answeredBy)) {}

    bool isHTTP;
    int statusCode;
    // The head's header fields in the order received, each name as the server spelled it and each
    // value without the white space around it; the heads of interim replies and of followed
    // redirects are not among them. The transfer events read Content-Range and Content-Length.
    Fields headerFields;
    // The address that gave this head: the request's own, or the target of the last redirect
    // followed; empty where the platform does not say.
    std::string url;
    // The targets of the redirects followed on the way to this head, in order.
    std::vector<std::string> redirects;
};

// The values of the header fields with this name, in any case, joined by ", " as repeated fields
// read; nothing when there is none.
std::optional<std::string> headerValue(const Response& response, std::string_view name);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", or one of the two obsolete forms every recipient
// reads) in seconds since the epoch; nothing for any other text.
std::optional<double> httpDate(const std::string& text);

// The seconds a 503 or 429 reply asks the client to wait before it asks again, from its
// Retry-After: a count of seconds, or an HTTP date compared with now (seconds since the epoch, UTC).
// Nothing for another status, without the field, or for a field that cannot be read. A date in the
// past asks for no wait.
std::optional<double> retryAfter(const Response& response, double now);

// True when text starts with prefix, letters compared in any case (ASCII), as header names, schemes
// and range units are.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

// Shared session: one call of the handler per task, on a worker thread (never the main thread).
// A body is present only for a transfer that ran to its end; error is present when the transfer
// failed, was cancelled or timed out (its text then names the limit that ended it).
using CompletionHandler = std::function<void(std::optional<std::string> body,
                                             std::optional<Response> response,
                                             std::optional<std::string> error)>;

class SharedSession {
public:
    virtual ~SharedSession() = default;
    // Any thread. Starts the task at once; nothing waits for it.
    virtual void dataTask(const Request& request, CompletionHandler completion) = 0;
};

// A running task as its delegate sees it.
class DataTask {
public:
    virtual ~DataTask() = default;
    // Any thread. Ends the task; its completion follows with an error.
    virtual void cancel() = 0;
};

enum class ResponseDisposition { cancel = 0, allow = 1 };

// Events of a delegate session's tasks. They run on the session's delegate queue, one at a time and
// in order: the response head once, zero or more data pieces, the completion once.
class DataDelegate {
public:
    virtual ~DataDelegate() = default;
    virtual ResponseDisposition didReceiveResponse(DataTask& task, const Response& response) = 0;
    virtual void didReceiveData(DataTask& task, const char* bytes, std::size_t length) = 0;
    virtual void didCompleteWithError(DataTask& task, const std::optional<std::string>& error) = 0;
};

struct SessionConfiguration {
    double timeoutIntervalForRequest = 60;       // seconds without progress
    double timeoutIntervalForResource = 604800;  // seconds for the whole transfer
    CachePolicy requestCachePolicy = CachePolicy::useProtocolCachePolicy;
};

// An ephemeral session with a delegate: nothing of it is stored on disk.
class Session {
public:
    virtual ~Session() = default;
    // Any thread. Creates a task for the request and resumes it.
    virtual void dataTask(const Request& request) = 0;
    // Main thread. Cancels every outstanding task; the session accepts no new task afterwards.
    virtual void invalidateAndCancel() = 0;
};

// URL loading. Every request, and every redirect it follows, goes over https only, with TLS 1.2 or
// later and only forward-secret AEAD suites, to a peer whose certificate chains to a trust anchor
// and names the request's host in a subject alternative name (a common name alone is refused).
class Http {
public:
    virtual ~Http() = default;
    virtual SharedSession& sharedSession() = 0;
    // The delegate and the queue must outlive the session.
    virtual std::unique_ptr<Session> makeEphemeralSession(const SessionConfiguration& configuration,
                                                          DataDelegate& delegate,
                                                          OperationQueue& delegateQueue) = 0;
    // Any thread. The proxy that a request for url goes through, as the user's settings choose it
    // ("http://user:secret@proxy.example:3128", credentials and all: show it only through
    // displayedURL); nothing when it goes direct.
    virtual std::optional<std::string> proxyFor(const std::string& url) = 0;
};

}  // namespace platform
