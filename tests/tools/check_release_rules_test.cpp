// The release check's own readings of a manifest reply: which caching fields let a proxy hand out
// an old manifest, and which members of a refused build entry the installer refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/check_release_manifest.h"

namespace {

using check_release::staleManifestRisk;
using nlohmann::json;

// Each row is one reply's caching fields and whether a risk must be reported. Only the presence of
// a risk is compared in the loop; the wording is checked once, below it.
TEST(StaleManifestRisk, OnlyALifetimeThatNoNoCacheOrNoStoreTakesBack) {
    // Expires is measured against this fixed Date in the reply, so the expected results do not
    // depend on the day the test runs.
    const std::string date = "Mon, 21 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        platform::Response::Fields fields;
        bool risky;
    };
    // Several rows differ in one point from a neighbour. An hour of max-age is risky, and the same
    // hour with no-cache beside it is not. The No-Store row needs both Cache-Control fields read
    // together and upper case ignored. Expires one hour after Date is risky until max-age=0
    // overrides it.
    const std::vector<Case> cases = {
        {"no caching field, as web servers send a plain file", {{"Last-Modified", date}, {"ETag", "\"1\""}}, false},
        {"max-age=0", {{"Cache-Control", "max-age=0"}}, false},
        {"an hour", {{"cache-control", "public, max-age=3600"}}, true},
        {"an hour for shared caches", {{"Cache-Control", "s-maxage=\"3600\""}}, true},
        {"no-cache takes the hour back", {{"Cache-Control", "max-age=3600, no-cache"}}, false},
        {"no-store in a second field", {{"Cache-Control", "max-age=3600"}, {"Cache-Control", "No-Store"}}, false},
        {"immutable", {{"Cache-Control", "immutable"}}, true},
        {"Expires after Date", {{"Date", date}, {"Expires", "Mon, 21 Dec 2026 11:00:00 GMT"}}, true},
        {"Expires before Date", {{"Date", date}, {"Expires", "Mon, 21 Dec 2026 09:00:00 GMT"}}, false},
        {"Expires that cannot be read has passed", {{"Date", date}, {"Expires", "0"}}, false},
        {"max-age=0 overrides Expires", {{"Cache-Control", "max-age=0"}, {"Date", date},
                                         {"Expires", "Mon, 21 Dec 2026 11:00:00 GMT"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto risk = staleManifestRisk(platform::Response(true, 200, c.fields));
        EXPECT_EQ(risk.has_value(), c.risky) << risk.value_or("");
    }
    // Expires at 11:00 less Date at 10:00 is the 3600 s that the message must state.
    const platform::Response::Fields hourLater = {{"Date", date}, {"Expires", "Mon, 21 Dec 2026 11:00:00 GMT"}};
    EXPECT_EQ(staleManifestRisk(platform::Response(true, 200, hourLater)),
              "Expires \"Mon, 21 Dec 2026 11:00:00 GMT\" lets a proxy hand out this manifest for 3600 s after it was "
              "fetched, also once a new release is published");
}

// Counts copies, not bytes: "é" takes two bytes in UTF-8, so 30 copies are 60 bytes.
std::string repeated(const std::string& text, int times) {
    std::string joined;
    for (int i = 0; i < times; ++i) joined += text;
    return joined;
}

TEST(RefusalReason, NamesEachMemberTheInstallerRefusesOrWhatIsMissing) {
    const json entry = {{"name", "Tavrino-2.0.dmg"}, {"size", 2000000}, {"sha256", std::string(64, 'a')}};
    // Changes only the arm64 entry, the one the test asks about, and leaves x86_64 valid. A null
    // value takes the member out, which is how a row makes "sha256" missing; an empty change gives
    // an acceptable manifest.
    const auto manifest = [&](const json& changes) {
        json changed = entry;
        for (const auto& [member, value] : changes.items()) {
            if (value.is_null())
                changed.erase(member);
            else
                changed[member] = value;
        }
        return json{{"version", "2.0"}, {"files", {{"arm64", changed}, {"x86_64", entry}}}}.dump();
    };
    struct Case {
        const char* name;
        std::string body;
        std::string reason;
    };
    // The long name is 3 + 60 + 4 = 67 bytes, and the shortened form must cut between two-byte
    // characters, never inside one. A size of 1000000 is refused because the limit itself is not
    // enough. The NUL row builds its string with a length, since a literal would end at the NUL.
    const std::vector<Case> cases = {
        {"not JSON", "<html>", "the body is not a JSON object"},
        {"no files", json{{"version", "1"}}.dump(), "it has no \"files\" object"},
        {"no entry", json{{"files", {{"x86_64", entry}}}}.dump(), "its \"files\" has no \"arm64\" object"},
        {"a slash in the name", manifest({{"name", "sub/Tavrino.dmg"}}),
         "it refuses \"name\" \"sub/Tavrino.dmg\" (15 bytes); it takes a name ending in \".dmg\""},
        {"too small and no digest", manifest({{"size", 1000000}, {"sha256", nullptr}}),
         "it refuses \"sha256\" missing; it takes a text of 64 characters; \"size\" 1000000; it takes a number of more "
         "than 1,000,000 bytes"},
        {"a long name, shortened between its characters", manifest({{"name", "ab/" + repeated("é", 30) + ".dmg"}}),
         "it refuses \"name\" \"ab/" + repeated("é", 10) + "…" + repeated("é", 4) + ".dmg\" (67 bytes)"},
        {"a size given as text", manifest({{"size", "2000000"}}), "it refuses \"size\" \"2000000\" (7 bytes)"},
        {"a NUL after the document", manifest({}) + std::string(1, '\0') + "garbage",
         "the body as served is refused, though the document it holds is accepted when written anew"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reason = refusalReason(platform::Response{true, 200}, c.body, "arm64");
        // Compares only the start, so a row may leave out the rest of a long reason, as the long
        // name and the text size do.
        EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    }
}

}  // namespace
