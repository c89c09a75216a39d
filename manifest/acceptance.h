#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/http.h"

// What an accepted manifest gives the installer.
struct ManifestEntry {
    std::string version;   // "" when the manifest has none, or not as a string
    std::string fileName;  // the disk image's name in the download directory
    std::int64_t fileTotal = 0;
    std::string fileHash;  // lower case
};

// The build entry of a manifest reply for processorKey ("arm64" or "x86_64"), or nothing when the
// reply is not acceptable. Used by the installer and by the publishing tool, so a release can never
// be published with a manifest the installer would refuse.
std::optional<ManifestEntry> acceptManifest(const std::optional<platform::Response>& response,
                                            const std::optional<std::string>& body,
                                            const std::string& processorKey);

// Why acceptManifest refuses this reply for processorKey, in the words that the run log and the
// release check share: no reply, not HTTP, its status, a body that did not arrive whole, or what of
// the body it refuses (the members of the build entry it refuses on their own, found by asking it
// again with the others replaced by members it takes, each with what it takes of such a member; or
// what is missing around them). Only for a reply that acceptManifest refuses.
std::string refusalReason(const std::optional<platform::Response>& response, const std::optional<std::string>& body,
                          const std::string& processorKey);
