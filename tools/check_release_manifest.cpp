/*
 * Turns the reply for latest.json into report lines and the list of builds whose entries the
 * installer accepts. checkManifest tests the reply in stages, from the response through the status
 * to the body, and an early failure returns an empty list. It then asks for the entry of each
 * processor key, and last has staleManifestRisk read the caching fields, which can add a warning
 * but takes no build off the list.
 */
#include "tools/check_release_manifest.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "tools/check_release_http.h"

namespace check_release {
namespace {

using nlohmann::json;

const std::string subject = "latest.json";

std::string lowerCased(std::string text) {
    // std::tolower is defined only for unsigned char values and EOF, so the character is converted
    // before the call.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The comma-separated directives of a Cache-Control value, names in lower case, values as given.
std::vector<std::pair<std::string, std::string>> directives(const std::string& value) {
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t start = 0;
    // "public, max-age=60" gives {"public", ""} and {"max-age", "60"}. The last item ends at
    // value.size(), which puts start one past it and ends the loop.
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find(',', start), value.size());
        std::string item = value.substr(start, end - start);
        item.erase(0, item.find_first_not_of(" \t"));
        // For an item of blanks only, npos + 1 wraps to 0 and the whole item is erased; the empty
        // test below then drops it.
        item.erase(item.find_last_not_of(" \t") + 1);
        const auto equals = item.find('=');
        std::string argument = equals == std::string::npos ? "" : item.substr(equals + 1);
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
            argument = argument.substr(1, argument.size() - 2);
        if (!item.empty()) found.emplace_back(lowerCased(item.substr(0, equals)), argument);
        start = end + 1;
    }
    return found;
}

std::optional<long long> seconds(const std::string& text) {
    // Twelve digits at most keep std::stoll far from overflow. An empty text, "-1" or "1.5" gives
    // nothing.
    if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    return std::stoll(text);
}

}  // namespace

std::optional<std::string> staleManifestRisk(const platform::Response& response) {
    const auto cacheControl = platform::headerValue(response, "Cache-Control");
    bool lifetimeGiven = false;
    if (cacheControl) {
        // Held back until all directives are read, because a later no-cache or no-store cancels
        // it: "max-age=60, no-cache" is no risk. Otherwise the first risk found is the one
        // returned.
        std::optional<std::string> risk;
        for (const auto& [name, argument] : directives(*cacheControl)) {
            if (name == "no-cache" || name == "no-store") return std::nullopt;
            if (name == "max-age" || name == "s-maxage") {
                // Set even for 0 or an unreadable number, so that "max-age=0" with a later Expires
                // still counts as no risk.
                lifetimeGiven = true;
                const auto lifetime = seconds(argument);
                if (lifetime && *lifetime > 0 && !risk)
                    risk = "Cache-Control \"" + *cacheControl + "\" lets a proxy hand out this manifest for " +
                           std::to_string(*lifetime) + " s after it was fetched, also once a new release is published";
            }
            if (name == "immutable" && !risk)
                risk = "Cache-Control \"" + *cacheControl + "\" tells caches that this manifest never changes";
        }
        if (risk) return risk;
    }
    // A lifetime in Cache-Control overrides Expires; a date that cannot be read has passed.
    const auto expires = platform::headerValue(response, "Expires");
    if (lifetimeGiven || !expires) return std::nullopt;
    const auto until = platform::httpDate(*expires);
    const auto date = platform::headerValue(response, "Date");
    // The server's own Date is preferred, which keeps a difference between the two clocks out of
    // the result. An Expires one hour after Date gives 3600 s. A Date that is there but cannot be
    // read gives no risk.
    const auto now = date ? platform::httpDate(*date) : std::optional<double>(static_cast<double>(std::time(nullptr)));
    if (!until || !now || *until <= *now) return std::nullopt;
    return "Expires \"" + *expires + "\" lets a proxy hand out this manifest for " +
           std::to_string(static_cast<long long>(*until - *now)) +
           " s after it was fetched, also once a new release is published";
}

std::vector<Build> checkManifest(const Fetched& fetched, Report& report) {
    if (!fetched.response) {
        report.add(Verdict::error, subject, "not reachable: " + fetched.error.value_or("no response"));
        return {};
    }
    const int status = fetched.response->statusCode;
    if (status != 200) {
        report.add(Verdict::error, subject,
                   "status " + std::to_string(status) + retryAfterNote(*fetched.response) +
                       "; the installer takes only 200 and waits for ever");
        return {};
    }
    // A body is present only when the transfer ran to its end, so a partial manifest is not
    // parsed.
    if (!fetched.body) {
        report.add(Verdict::error, subject, "200, but the body did not arrive whole: " + fetched.error.value_or(""));
        return {};
    }
    report.add(Verdict::ok, subject, "200, " + std::to_string(fetched.body->size()) + " bytes");

    std::vector<Build> builds;
    for (const std::string& processor : processorKeys) {
        // Each processor is judged on its own: a refusal for one is an error line, and the others
        // can still give builds.
        const auto entry = acceptManifest(fetched.response, fetched.body, processor);
        if (!entry) {
            report.add(Verdict::error, subject,
                       "the installer refuses it on " + processor + ": " +
                           refusalReason(fetched.response, fetched.body, processor));
            continue;
        }
        report.add(Verdict::ok, subject,
                   "the installer accepts it on " + processor + ": \"" + entry->fileName + "\", " +
                       std::to_string(entry->fileTotal) + " bytes, version \"" + entry->version + "\"");
        builds.push_back({processor, *entry});
    }

    if (const auto risk = staleManifestRisk(*fetched.response))
        report.add(Verdict::warning, subject, *risk);
    else
        report.add(Verdict::ok, subject, "no caching field lets a proxy serve an old copy");
    return builds;
}

}  // namespace check_release
