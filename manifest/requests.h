#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/http.h"

// The installer's requests, defined here once so that check-release makes them exactly as the
// installer does: the addresses, the headers, the time limits, the body cap and the download
// session's settings. Each request names the program in its User-Agent.

// GET latest.json in directoryURL (ending in "/"), never from a cache: 20 s without a byte or a
// minute in all ends the attempt, and a body over 1 MiB is refused.
platform::Request manifestRequest(const std::string& directoryURL);

// GET the image fileName in directoryURL, never from a cache: the bytes from rangeStart on when it
// is greater than 0 ("Range: bytes=N-"), the whole image otherwise; 30 s without a byte, or a reply
// head not whole 30 s after the request, ends it.
platform::Request imageRequest(const std::string& directoryURL, const std::string& fileName,
                               std::int64_t rangeStart);

// However long a busy server asks for, the next attempt comes within this many seconds: thousands
// of installers behind one server still come back, and none is kept away for long.
inline constexpr double longestRetryDelay = 600;

// Seconds to wait before the next attempt after a reply that did not give what was asked for: the
// usual delay, or as long as a busy server asked for (platform::retryAfter), at most
// longestRetryDelay.
double retryDelayAfter(double usualDelay, std::optional<double> serverAsked);

// The download session: no request of it waits 30 s for a byte, no transfer takes more than a day,
// nothing comes from a cache.
platform::SessionConfiguration downloadSessionConfiguration();
