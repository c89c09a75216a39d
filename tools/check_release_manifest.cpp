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

bool accepts(const std::string& body, const std::string& processor) {
    return acceptManifest(platform::Response{true, 200}, body, processor).has_value();
}

// At most about 40 bytes of text, the middle left out, cut between characters.
std::string excerpt(const std::string& text) {
    if (text.size() <= 40) return text;
    const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80; };
    std::size_t head = 24;
    while (head > 0 && continues(head)) --head;
    std::size_t tail = text.size() - 12;
    while (tail < text.size() && continues(tail)) ++tail;
    return text.substr(0, head) + "…" + text.substr(tail);
}

// A member as the maker wrote it, with what the installer takes of such a member.
std::string describeMember(const json& entry, const std::string& member) {
    static const std::vector<std::pair<std::string, std::string>> takes = {
        {"name", "a name ending in \".dmg\", without \"/\" or control characters, whose part file name "
                 "(NAME.part) fits in 255 bytes"},
        {"size", "a number of more than 1,000,000 bytes"},
        {"sha256", "a text of 64 characters"},
    };
    const auto rule = std::find_if(takes.begin(), takes.end(), [&](const auto& take) { return take.first == member; });
    const auto value = entry.find(member);
    std::string seen;
    if (value == entry.end())
        seen = "missing";
    else if (value->is_string())
        seen = "\"" + excerpt(value->get<std::string>()) + "\" (" +
               std::to_string(value->get_ref<const std::string&>().size()) + " bytes)";
    else
        seen = excerpt(value->dump());
    return "\"" + member + "\" " + seen + "; it takes " + rule->second;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The comma-separated directives of a Cache-Control value, names in lower case, values as given.
std::vector<std::pair<std::string, std::string>> directives(const std::string& value) {
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find(',', start), value.size());
        std::string item = value.substr(start, end - start);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        const auto equals = item.find('=');
        std::string argument = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
            argument = argument.substr(1, argument.size() - 2);
        if (!item.empty()) found.emplace_back(lowerCased(item.substr(0, equals)), argument);
        start = end + 1;
    }
    return found;
}

std::optional<long long> seconds(const std::string& text) {
    if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    return std::stoll(text);
}

}  // namespace

std::optional<std::string> staleManifestRisk(const platform::Response& response) {
    const auto cacheControl = platform::headerValue(response, "Cache-Control");
    bool lifetimeGiven = false;
    if (cacheControl) {
        std::optional<std::string> risk;
        for (const auto& [name, argument] : directives(*cacheControl)) {
            if (name == "no-cache" || name == "no-store") return std::nullopt;
            if (name == "max-age" || name == "s-maxage") {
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
    const auto now = date ? platform::httpDate(*date) : std::optional<double>(static_cast<double>(std::time(nullptr)));
    if (!until || !now || *until <= *now) return std::nullopt;
    return "Expires \"" + *expires + "\" lets a proxy hand out this manifest for " +
           std::to_string(static_cast<long long>(*until - *now)) +
           " s after it was fetched, also once a new release is published";
}

std::string refusalReason(const std::string& body, const std::string& processor) {
    const json manifest = json::parse(body, nullptr, false);
    if (!manifest.is_object()) return "the body is not a JSON object";
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_object()) return "it has no \"files\" object";
    const auto entry = files->find(processor);
    if (entry == files->end() || !entry->is_object()) return "its \"files\" has no \"" + processor + "\" object";

    const json taken = {{"name", "Tavrino.dmg"}, {"size", std::int64_t{1} << 40}, {"sha256", std::string(64, '0')}};
    std::string refused;
    for (const auto& [member, ignored] : taken.items()) {
        json trial = manifest;
        for (const auto& [other, value] : taken.items())
            if (other != member) trial["files"][processor][other] = value;
        if (accepts(trial.dump(), processor)) continue;
        refused += (refused.empty() ? "" : "; ") + describeMember(*entry, member);
    }
    if (!refused.empty()) return "it refuses " + refused;
    if (accepts(manifest.dump(), processor))
        return "the body as served is refused, though the document it holds is accepted when written anew "
               "(a NUL byte in it?)";
    return "the \"" + processor + "\" entry is refused as a whole";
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
    if (!fetched.body) {
        report.add(Verdict::error, subject, "200, but the body did not arrive whole: " + fetched.error.value_or(""));
        return {};
    }
    report.add(Verdict::ok, subject, "200, " + std::to_string(fetched.body->size()) + " bytes");

    std::vector<Build> builds;
    for (const std::string& processor : processorKeys) {
        const auto entry = acceptManifest(fetched.response, fetched.body, processor);
        if (!entry) {
            report.add(Verdict::error, subject,
                       "the installer refuses it on " + processor + ": " + refusalReason(*fetched.body, processor));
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
