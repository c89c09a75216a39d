#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manifest/acceptance.h"
#include "tools/check_release_http.h"
#include "tools/check_release_report.h"

namespace check_release {

// The processor keys the installer picks its build entry by.
inline const std::vector<std::string> processorKeys = {"arm64", "x86_64"};

// A build entry the installer accepts, with the processor key it is for.
struct Build {
    std::string processor;
    ManifestEntry entry;
};

// Reports on the manifest reply: its status, the installer's own verdict for each processor (with
// the members it refuses), and caching fields that would let a proxy serve an old manifest.
// Returns the accepted entries.
std::vector<Build> checkManifest(const Fetched& fetched, Report& report);

// What about the manifest reply would let a cache hand out an older copy for a while: a lifetime
// given by Cache-Control or Expires without Cache-Control's no-cache or no-store. Nothing when
// every cache must ask the server again. A reply with neither field is not counted: every web
// server sends one like that for a plain file.
std::optional<std::string> staleManifestRisk(const platform::Response& response);

}  // namespace check_release
