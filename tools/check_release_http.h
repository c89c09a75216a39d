#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"
#include "download/reply_verdict.h"
#include "platform/http.h"
#include "tools/check_release_interruption.h"

// The requests of the release check, made as the installer makes them: the installer's own
// requests and download session settings, on the platform's own URL loading.
namespace check_release {

// What a request for latest.json gave.
struct Fetched {
    std::optional<platform::Response> response;
    std::optional<std::string> body;   // present only for a transfer that ran to its end
    std::optional<std::string> error;  // present when the transfer failed
};

// The reply to one request for latest.json in directoryURL, on the shared session. Nothing when
// interrupted.
std::optional<Fetched> manifestReply(platform::Http& http, const std::string& directoryURL,
                                     Interruption& interruption);

// One request for a disk image.
struct ImageRequest {
    std::string directoryURL = {};                // ending in "/"
    std::string fileName = {};
    std::int64_t rangeStart = 0;                  // asks for "bytes=N-" when greater than 0
    std::int64_t fileTotal = 0;                   // the image's "size", which the head is judged by
    std::int64_t expectedBytes = 0;               // the body's length as "size" gives it
    double deadline = 0;                          // seconds for the whole request
    std::int64_t tailStart = 0;                   // where tailDigest starts, counted in the body
    std::optional<platform::Path> saveAs = {};    // a new file that receives the body
    std::string progressLabel = {};
};

// What the server served for an image request.
struct Served {
    std::optional<platform::Response> response;
    // What the installer makes of the head; the body is read only when it would continue the
    // download from rangeStart.
    std::optional<ReplyVerdict> verdict;
    std::optional<std::string> error;  // the transfer ended with this error (after `bytes` bytes)
    std::int64_t bytes = 0;
    // The body went on past expectedBytes: the request was stopped at expectedBytes + 1.
    bool longer = false;
    std::string digest;      // SHA-256 of the body, lower-case hexadecimal
    std::string tailDigest;  // SHA-256 of the body from tailStart on
};

// What a busy server's reply asks of the installer, for a report line: ", and asks for N s (the
// installer waits that long before it asks again, at most 600 s)"; empty when it asks nothing.
std::string retryAfterNote(const platform::Response& response);

// Runs the request on an ephemeral delegate session, hashing the body as it arrives and showing
// its progress on standard error. Nothing when interrupted; the transfer is cancelled then.
std::optional<Served> fetchImage(platform::Http& http, const ImageRequest& request, Interruption& interruption);

}  // namespace check_release
