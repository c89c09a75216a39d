/*
 * Checks the URL helpers as plain text functions, without a server or session: joining a name onto
 * a folder's address, shortening an address for display, and telling absolute addresses from
 * relative ones. Each test walks a table of inputs and expected results, and traces the input so
 * that a failing row names itself.
 */
#include <gtest/gtest.h>

#include "platform/url.h"

namespace {

TEST(Url, AppendingPathComponentEncodesEveryByteButTheUnreserved) {
    const std::string dir = "https://downloads.example:8443/downloads/";
    // A component stays one path segment: the slashes of "../x/y" become %2F, so it cannot climb
    // out of the folder. Encoding goes byte by byte, so the two UTF-8 bytes of é give %C3%A9.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"latest.json", dir + "latest.json"},
        {"Tavrino-1.2_b~3.dmg", dir + "Tavrino-1.2_b~3.dmg"},
        {"a b.dmg", dir + "a%20b.dmg"},
        {"a?b#c", dir + "a%3Fb%23c"},
        {"100%.dmg", dir + "100%25.dmg"},
        {"../x/y", dir + "..%2Fx%2Fy"},
        {"caf\xC3\xA9", dir + "caf%C3%A9"},
        {"+&=;:@!$'()*,", dir + "%2B%26%3D%3B%3A%40%21%24%27%28%29%2A%2C"},
        {"", dir},
    };
    for (const auto& [component, expected] : cases) {
        SCOPED_TRACE(component);
        EXPECT_EQ(platform::appendingPathComponent(dir, component), expected);
    }
    // A missing slash is added between folder and name, after a bare host too, and an existing
    // query stays behind the extended path.
    EXPECT_EQ(platform::appendingPathComponent("https://h/d", "f"), "https://h/d/f");
    EXPECT_EQ(platform::appendingPathComponent("https://h", "f"), "https://h/f");
    EXPECT_EQ(platform::appendingPathComponent("https://h/d/?q=1", "f"), "https://h/d/f?q=1");
}

// What is shown or logged of an address keeps no credential and no signed mirror's secret.
TEST(Url, DisplayedURLsLeaveOutUserInformationQueriesAndFragments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://mirror.example/d/T.dmg", "https://mirror.example/d/T.dmg"},
        {"https://mirror.example/d/T.dmg?sig=abc&exp=1#part", "https://mirror.example/d/T.dmg"},
        {"https://alice:pw@proxy.example:3128/", "https://proxy.example:3128/"},
        {"socks6://alice:p@ss@proxy.example", "socks6://proxy.example"},
        {"https://h.example?q=1", "https://h.example"},
        {"https://h.example#f@x", "https://h.example"},
        {"https://h.example/a@b", "https://h.example/a@b"},
        {"/downloads/latest.json?x", "/downloads/latest.json"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(platform::displayedURL(url), shown);
    }
}

TEST(Url, AbsoluteURLsAndSchemes) {
    struct Case {
        const char* text;
        bool absolute;
        std::optional<std::string> scheme;
    };
    const std::vector<Case> cases = {
        {"https://downloads.example/downloads/", true, "https"},
        {"HTTPS://downloads.example:8443/", true, "https"},
        {"ftp://host/file", true, "ftp"},
        {"https://[::1]:8443/", true, "https"},
        {"/downloads/latest.json", false, std::nullopt},
        {"downloads.example/downloads/", false, std::nullopt},
        {"https://", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::isAbsoluteURL(c.text), c.absolute);
        EXPECT_EQ(platform::urlScheme(c.text), c.scheme);
    }
}

}  // namespace
