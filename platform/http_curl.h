#pragma once

#include <memory>
#include <string>

#include "http.h"

namespace platform {

// URL loading on libcurl. Peers are verified against the system's trust store plus the PEM trust
// anchors in caFile (empty: the system's store only); https is the only protocol, also for
// redirects. Destroying the result cancels the shared session's tasks and waits for their
// completion handlers.
std::unique_ptr<Http> makeCurlHttp(const std::string& caFile);

}  // namespace platform
