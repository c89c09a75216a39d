#include "manifest/acceptance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr std::int64_t smallestImage = 1000001;
constexpr std::size_t digestLength = 64;
// The longest file name, in bytes, that file systems take; the part file adds ".part".
constexpr std::size_t longestFileName = 255;
constexpr std::string_view partSuffix = ".part";

// Control characters and "/" could make the name act on the request or on a path.
bool isSafeFileName(const std::string& name) {
    for (const unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The size as a signed 64-bit integer, fraction dropped; nothing when it does not fit.
std::optional<std::int64_t> sizeValue(const json& size) {
    if (size.is_number_integer() && !size.is_number_unsigned()) return size.get<std::int64_t>();
    if (size.is_number_unsigned()) {
        const auto value = size.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    const double value = std::trunc(size.get<double>());
    // 2^63 is exactly representable; everything below it and at or above -2^63 fits.
    constexpr double limit = 9223372036854775808.0;
    if (!(value < limit && value >= -limit)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Length in UTF-16 code units, as the platform's strings count characters.
std::size_t textLength(const std::string& utf8) {
    std::size_t units = 0;
    for (const unsigned char c : utf8) {
        if ((c & 0xc0) != 0x80) ++units;  // the first byte of each character
        if ((c & 0xf8) == 0xf0) ++units;  // four-byte characters take two units
    }
    return units;
}

std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::optional<ManifestEntry> acceptManifest(const std::optional<platform::Response>& response,
                                            const std::optional<std::string>& body,
                                            const std::string& processorKey) {
    if (!response || !response->isHTTP || response->statusCode != 200) return std::nullopt;
    if (!body) return std::nullopt;
    // The reader takes a NUL for the end of its input, so a document followed by a NUL and
    // anything at all would pass as the whole body; no JSON text holds a NUL byte.
    if (body->find('\0') != std::string::npos) return std::nullopt;
    const json manifest = json::parse(*body, nullptr, false);
    if (!manifest.is_object()) return std::nullopt;
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_object()) return std::nullopt;
    const auto entry = files->find(processorKey);
    if (entry == files->end() || !entry->is_object()) return std::nullopt;

    const auto name = entry->find("name");
    const auto size = entry->find("size");
    const auto sha256 = entry->find("sha256");
    if (name == entry->end() || !name->is_string()) return std::nullopt;
    if (size == entry->end() || !size->is_number()) return std::nullopt;
    if (sha256 == entry->end() || !sha256->is_string()) return std::nullopt;

    const auto& fileName = name->get_ref<const std::string&>();
    if (!isSafeFileName(fileName) || !endsWith(fileName, ".dmg")) return std::nullopt;
    // Stored under its own bytes, whatever escapes it holds: only the request percent-encodes it.
    if (fileName.size() + partSuffix.size() > longestFileName) return std::nullopt;
    const auto fileTotal = sizeValue(*size);
    if (!fileTotal || *fileTotal < smallestImage) return std::nullopt;
    const auto& fileHash = sha256->get_ref<const std::string&>();
    if (textLength(fileHash) != digestLength) return std::nullopt;

    ManifestEntry accepted;
    const auto version = manifest.find("version");
    if (version != manifest.end() && version->is_string()) accepted.version = version->get<std::string>();
    accepted.fileName = fileName;
    accepted.fileTotal = *fileTotal;
    accepted.fileHash = lowerCased(fileHash);
    return accepted;
}

namespace {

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

std::string bodyRefusal(const std::string& body, const std::string& processor) {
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

}  // namespace

std::string refusalReason(const std::optional<platform::Response>& response, const std::optional<std::string>& body,
                          const std::string& processorKey) {
    if (!response) return "no reply came";
    if (!response->isHTTP) return "the reply is not HTTP";
    if (response->statusCode != 200) return "status " + std::to_string(response->statusCode) + ", not 200";
    if (!body) return "the body did not arrive whole";
    return bodyRefusal(*body, processorKey);
}
