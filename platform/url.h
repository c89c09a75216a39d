#pragma once

#include <optional>
#include <string>

namespace platform {

// True when text is an absolute URL with a scheme and a host.
bool isAbsoluteURL(const std::string& text);

// The scheme of an absolute URL in lower case ("https"), or nothing.
std::optional<std::string> urlScheme(const std::string& text);

// What may be shown or written down of a URL: without its user information, query and fragment,
// which can carry credentials or a signed address's secret. A text that is no "scheme://" URL loses
// only its query and fragment.
std::string displayedURL(const std::string& url);

// directoryURL (ending in "/") with one path component appended. Every byte of the component other
// than A-Z, a-z, 0-9, "-", ".", "_" and "~" is percent-encoded, so the component can never add a
// path segment, a query or a fragment.
std::string appendingPathComponent(const std::string& directoryURL, const std::string& component);

}  // namespace platform
