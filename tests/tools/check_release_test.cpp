// check-release as a maker runs it, against releases made with publish-release and served by the
// scripted fixture server, broken in the ways a maker's server breaks them, with the stand-in
// hdiutil and codesign.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "tests/http/http_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/signing_fixture.h"
#include "tools/tool_support.h"

namespace {

namespace fs = std::filesystem;
using http_test::FixtureServer;
using nlohmann::json;
using testing_support::readFile;
using testing_support::writeFile;
using tools_test::run;
using tools_test::tool;

// What a test needs to know about one published release: the image's path, the facts measured from
// that file, and the manifest as publish-release wrote it, which tests copy and then break.
struct Published {
    fs::path image;
    std::string name;
    std::int64_t size = 0;
    std::string sha256;
    json manifest;
};

// A last line without a newline is still kept, and a carriage return stays in its line.
std::vector<std::string> linesOf(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines that are not "ok" and not the closing count.
std::vector<std::string> findings(const std::string& output) {
    // Whatever is not recognised counts as a finding, so a stray message fails a test just as an
    // unexpected warning does.
    std::vector<std::string> found;
    for (const auto& line : linesOf(output))
        if (!line.starts_with("ok ") && !line.starts_with("summary: ")) found.push_back(line);
    return found;
}

// Lists only the folder's direct entries, in no fixed order. The tests here compare the result
// with an empty list, so order does not matter; a comparison with several names would have to sort
// first.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// The length is the seed, so the same length gives the same bytes on every run and a failure can
// be repeated. Two bundles published with the same filler length also hold the same filler.
std::string randomBytes(std::size_t length) {
    std::mt19937 random(static_cast<std::mt19937::result_type>(length));
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Publishes real releases with publish-release and runs check-release against a server that hands
// them out. Every run gets its own TMPDIR below the test's folder, so a test can tell whether the
// tool left something behind by listing that one folder.
class CheckReleaseTest : public tools_test::SigningTest {
protected:
    // copy_file makes no folders, so bin must exist by the time this body runs. The check is
    // pointed at that folder with --tools.
    CheckReleaseTest() {
        fs::copy_file(tool("hdiutil"), dir / "bin" / "hdiutil");
        fs::create_directory(temporary);
    }

    // A signed bundle, renamed when bundleName says so, published as version into a folder of its own.
    Published publish(const std::string& version, const std::string& signer = team,
                      const std::string& bundleName = "Tavrino.app") {
        // The version names the bundle's folder, the output folder and the image. A test that
        // publishes more than once therefore needs a different version each time, such as "2.0"
        // and "2.0-other".
        const fs::path parent = dir / ("bundle-" + version);
        fs::path bundle = makeBundle(parent);
        // Random, so that the compressed image stays over the installer's smallest size.
        writeFile(bundle / "Contents" / "Resources" / "filler", randomBytes(1500000));
        sign(bundle, signer);
        // Renaming comes after signing and changes only the folder's own name, so the contents
        // stay as they were signed and the name is the one thing wrong with the release.
        if (bundleName != "Tavrino.app") {
            fs::rename(bundle, parent / bundleName);
            bundle = parent / bundleName;
        }
        const fs::path out = dir / ("downloads-" + version);
        const auto published = run(tool("publish-release"), {"--bundle", bundle, "--out", out, "--version", version});
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one. If publishing failed and left no image, file_size below
        // throws and ends the test.
        EXPECT_EQ(published.status, 0) << published.output;
        Published release;
        release.name = "Tavrino-" + version + ".dmg";
        release.image = out / release.name;
        release.size = static_cast<std::int64_t>(fs::file_size(release.image));
        // Size and digest are measured from the image itself rather than taken from the manifest,
        // so expected messages state what is really served.
        release.sha256 = tools::sha256HexOfFile(release.image);
        release.manifest = json::parse(readFile(out / "latest.json"));
        return release;
    }

    // check-release on the server's download directory with the stand-ins, its temporary folder in
    // one of the test's own.
    std::vector<std::string> checkCommand(const FixtureServer& server, const std::vector<std::string>& more = {}) const {
        // The first element is an assignment for env, not an argument of check-release: check()
        // runs the list through /usr/bin/env, which sets TMPDIR and then runs the rest.
        std::vector<std::string> command = {"TMPDIR=" + temporary.string(), tool("check-release"),
                                            server.url("/downloads/"), "--ca-file", http_test::certs().ca, "--tools",
                                            dir / "bin", "--team", team};
        // A test's own options, such as "--deadline", "3", follow the fixed ones.
        command.insert(command.end(), more.begin(), more.end());
        return command;
    }
    // Waits for the tool to end and returns its status and output; the Ctrl-C test starts the same
    // command as a child instead, to act while it runs.
    tools_test::Outcome check(const FixtureServer& server, const std::vector<std::string>& more = {}) const {
        return run("/usr/bin/env", checkCommand(server, more));
    }

    // Initialized after the base class, whose dir it needs, and before the constructor body, which
    // creates the folder.
    const fs::path temporary = dir / "tmp";
};

// The script that serves this manifest and these images, each with its replies in turn.
json script(const json& manifest, const std::vector<std::pair<std::string, json>>& images,
            const json& manifestReply = json::object()) {
    json routes = json::object();
    json reply = manifestReply;
    // A reply that has only headers still gets the good manifest as its body, which is how the
    // proxy case adds Cache-Control. One with a status or a body of its own is left alone, so
    // {"status": 404} serves no manifest.
    if (!reply.contains("body") && !reply.contains("status")) reply["body"] = manifest.dump(2);
    routes["/downloads/latest.json"] = json::array({reply});
    // The name may hold a folder, as "mirror/Tavrino-2.0.dmg" does in the redirect case. An image
    // left out gets no route, and the "no image" case expects a 404 for it.
    for (const auto& [name, replies] : images) routes["/downloads/" + name] = replies;
    return routes;
}

// Names the file instead of putting the image's bytes into the JSON. Fields already in reply are
// kept, so a caller can combine the real image with a fault such as {"range", "ignore"}.
json served(const Published& release, json reply = json::object()) {
    reply["body_file"] = release.image.string();
    return reply;
}

// The baseline for the broken cases: no findings, the exact number of checks, the exact requests
// in order, and an empty temporary folder afterwards.
TEST_F(CheckReleaseTest, AGoodReleaseIsAllOkItsImageFetchedOnceAndNothingIsLeftBehind) {
    const Published release = publish("2.0");
    // The script has one reply for the image, yet two requests are expected, the whole image and a
    // range. Both are answered from that same entry.
    const FixtureServer server(script(release.manifest, {{release.name, json::array({served(release)})}}));
    const auto outcome = check(server);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(findings(outcome.output), std::vector<std::string>{}) << outcome.output;
    const auto lines = linesOf(outcome.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "summary: 11 ok, 0 warnings, 0 errors");
    EXPECT_NE(outcome.output.find("ok      Tavrino-2.0.dmg: Tavrino.app is signed as the installer requires, by team " +
                                  std::string(team)),
              std::string::npos)
        << outcome.output;
    EXPECT_EQ(outcome.output.find('\r'), std::string::npos) << "a progress bar although standard error is no terminal";

    // Both processors name the image: one whole request and one ranged request from its middle.
    std::vector<std::string> asked;
    for (const auto& request : server.requests())
        asked.push_back(request["path"].get<std::string>() + " " +
                        (request["range"].is_null() ? "-" : request["range"].get<std::string>()));
    // The range starts at half the size, rounded down: for 2,000,001 bytes it would be
    // "bytes=1000000-". Comparing the whole list also catches a second download for the other
    // processor, or requests in another order.
    EXPECT_EQ(asked, (std::vector<std::string>{"/downloads/latest.json -", "/downloads/Tavrino-2.0.dmg -",
                                               "/downloads/Tavrino-2.0.dmg bytes=" +
                                                   std::to_string(release.size / 2) + "-"}));
    EXPECT_EQ(entriesOf(temporary), std::vector<std::string>{});

    // Each request names itself as the installer's do.
    struct utsname names {};
    // The system and machine names come from the running kernel, for example "(Linux x86_64)", so
    // the expected text fits whatever machine runs the test.
    ASSERT_EQ(::uname(&names), 0);
    const std::string installer = std::string("install-tavrino/") + INSTALLER_PROJECT_VERSION + " (" + names.sysname +
                                  " " + names.machine + ")";
    for (const auto& request : server.requests()) {
        // All values are collected rather than the first one found, so a request with no
        // User-Agent or with two fails as well as one with the wrong text.
        std::vector<std::string> agents;
        for (const auto& header : request["headers"])
            if (header[0] == "User-Agent") agents.push_back(header[1]);
        EXPECT_EQ(agents, std::vector<std::string>{installer}) << request["path"];
    }
}

// What a maker should see for each way a server or a release goes wrong.
struct BrokenCase {
    const char* name;
    json script;
    std::vector<std::string> findings;  // the start of every line that is not "ok", in order
    // Warnings alone leave it 0; each case that expects an error line expects 1.
    int status;
    FixtureServer::Certificate certificate = FixtureServer::Certificate::trusted;
    std::vector<std::string> options = {};
    std::string mentions = {};  // text the report holds besides
};

// Publishes three releases once and derives each case from them by changing the manifest, the
// replies or the certificate. Every case is then judged the same way: exit status, number and
// start of the findings, and nothing left in the temporary folder.
TEST_F(CheckReleaseTest, NamesWhatIsWrongWithEachBrokenRelease) {
    const Published good = publish("2.0");
    const Published signedByOther = publish("2.0-other", otherTeam);
    const Published renamed = publish("2.0-renamed", team, "Other.app");
    const std::int64_t middle = good.size / 2;
    const std::string size = std::to_string(good.size);
    const std::string range = "bytes=" + std::to_string(middle) + "-";
    const fs::path otherBytes = dir / "other-bytes";
    // Exactly as long as the range from the middle to the end, so length and Content-Range are
    // both right and only the bytes give the fault away.
    writeFile(otherBytes, std::string(static_cast<std::size_t>(good.size - middle), 'x'));
    const std::string image = "Tavrino-2.0.dmg: ";

    // The good release's manifest, its image served with these replies in turn.
    const auto goodWith = [&](json imageReplies, const json& manifestReply = json::object()) {
        return script(good.manifest, {{good.name, std::move(imageReplies)}}, manifestReply);
    };
    // Applies the change to every processor's entry, so both go on naming one image and the report
    // has one set of lines for it. Works on a copy; the good manifest stays as published for the
    // next case.
    const auto changedEntries = [&](const std::function<void(json&)>& change) {
        json manifest = good.manifest;
        for (auto& [processor, entry] : manifest["files"].items()) change(entry);
        return manifest;
    };
    // 247 + 4 = 251 bytes, the count the expected message gives.
    const std::string longName = std::string(247, 'n') + ".dmg";
    // arm64 keeps the good image and x86_64 points to the one signed by the other team, so two
    // images are fetched and only the second may be reported.
    json mixed = good.manifest;
    mixed["files"]["x86_64"] = signedByOther.manifest["files"]["x86_64"];
    const json otherRange = {{"status", 206},
                             {"body_file", otherBytes.string()},
                             {"headers", {{"Content-Range", "bytes " + std::to_string(middle) + "-" +
                                                                std::to_string(good.size - 1) + "/" + size}}}};
    // The middle as worked out from a manifest that claims one byte more. It differs from range
    // only for an odd size: 2,000,001 gives 1000000 there and 1000001 here, while 2,000,000 gives
    // 1000000 in both.
    const std::string wrongSizeRange = "bytes=" + std::to_string((good.size + 1) / 2) + "-";

    // Where a case lists two image replies, the first answers the whole download and the second
    // the range. That lets the range alone be wrong while the image itself passes. Findings are
    // listed in the order the report prints them, and each is only the start of its line, so texts
    // that vary, such as a transfer's byte count, are left off the end. The endless image is 2^40
    // bytes, so it must be stopped at size + 1 for the case to finish.
    const std::vector<BrokenCase> cases = {
        // The installer decodes it and installs it; only its resumes start over.
        {"the server compresses the image", goodWith(json::array({served(good, {{"compress", "gzip"}})})),
         {"warning " + image + "Content-Encoding \"gzip\": the server compresses the image unasked; the installer "
                               "decodes it",
          "warning " + image + range + " answered 206: a compressed range (Content-Encoding), whose offsets are not "
                                       "the image's; every resumed download starts again from byte 0"},
         0},
        {"a 206 from byte 0 to the range", goodWith(json::array({served(good), served(good, {{"range_from", 0}})})),
         {"warning " + image + range + " answered 206 with the whole image: every resumed download starts again from "
                                       "byte 0"},
         0},
        {"a sign-in page in place of the image",
         goodWith(json::array({{{"body", "<html>Sign in</html>"}, {"headers", {{"Content-Type", "text/html"}}}}})),
         {"error   " + image + "the installer refuses the whole image's reply (a page (Content-Type text/html), not "
                               "the image)"},
         1},
        {"a sign-in page in place of the range",
         goodWith(json::array({served(good),
                               {{"status", 200}, {"body", "<html>Sign in</html>"}, {"headers", {{"Content-Type", "text/html"}}}}})),
         {"error   " + image + range + " answered 200: the installer refuses it (a page (Content-Type text/html), "
                                       "not the image) and asks for the same bytes again and again"},
         1},
        {"a busy server", goodWith(json::array({{{"status", 503}, {"headers", {{"Retry-After", "3600"}}}}})),
         {"error   " + image + "not reachable for arm64 and x86_64: status 503, and asks for 3600 s (the installer "
                               "waits that long before it asks again, at most 600 s)"},
         1},
        {"a head that trickles", goodWith(json::array({served(good, {{"head_trickle", 0.1}})})),
         {"error   " + image + "not reachable for arm64 and x86_64: timed out: no whole reply head within 3 s"}, 1,
         FixtureServer::Certificate::trusted, {"--deadline", "3"}},
        // Where the bytes come from is named, without the signed address's query.
        {"a redirect to a mirror",
         script(good.manifest,
                {{good.name, json::array({{{"redirect", "/downloads/mirror/" + good.name + "?sig=s3cret"}}})},
                 {"mirror/" + good.name, json::array({served(good)})}}),
         {}, 0, FixtureServer::Certificate::trusted, {}, ": 200 from https://127.0.0.1:"},
        {"the server ignores Range", goodWith(json::array({served(good, {{"range", "ignore"}})})),
         {"warning " + image + range + " answered 200 with the whole image: every resumed download starts again from "
                                       "byte 0"},
         0},
        {"the server refuses the range", goodWith(json::array({served(good), {{"status", 416}, {"body", "no"}}})),
         {"warning " + image + range + " answered 416: the server has no bytes from there on"}, 0},
        {"the range comes with other bytes", goodWith(json::array({served(good), otherRange})),
         {"error   " + image + range + " answered 206 with Content-Range \"bytes " + std::to_string(middle) + "-" +
          std::to_string(good.size - 1) + "/" + size + "\", but with"},
         1},
        {"\"size\" is not the size served",
         script(changedEntries([&](json& entry) { entry["size"] = good.size + 1; }),
                {{good.name, json::array({served(good)})}}),
         {"error   " + image + "Content-Length " + size + ", but \"size\" is " + std::to_string(good.size + 1),
          "error   " + image + size + " bytes served, but \"size\" is " + std::to_string(good.size + 1) +
              "; the installer says \"The download arrived damaged twice. Try again later.\"",
          "warning " + image + wrongSizeRange + " answered 206: the Content-Range total " + size +
              " is not the image's " + std::to_string(good.size + 1) + " bytes"},
         1},
        // Without a length and without ranges, only the count of the bytes served shows it.
        {"\"size\" one more than the bytes served, sent chunked with Range ignored",
         script(changedEntries([&](json& entry) { entry["size"] = good.size + 1; }),
                {{good.name, json::array({served(good, {{"chunked", true}, {"range", "ignore"}})})}}),
         {"warning " + image + "no Content-Length; \"size\" is " + std::to_string(good.size + 1),
          "error   " + image + size + " bytes served, but \"size\" is " + std::to_string(good.size + 1),
          "warning " + image + wrongSizeRange + " answered 200 with the whole image"},
         1},
        // Stopped one byte past "size", so the temporary folder holds no more than that.
        {"an endless image", goodWith(json::array({{{"body_size", std::int64_t{1} << 40}, {"chunked", true}}})),
         {"warning " + image + "no Content-Length; \"size\" is " + size,
          "error   " + image + "the server sends more than the " + size + " bytes of \"size\"; stopped after " +
              std::to_string(good.size + 1)},
         1},
        {"an image that trickles", goodWith(json::array({served(good, {{"trickle", 0.01}})})),
         {"error   " + image + "the transfer ended after "}, 1, FixtureServer::Certificate::trusted,
         {"--deadline", "3"}, " bytes: timed out: not complete within 3 s\n"},
        {"\"sha256\" is not the image's",
         script(changedEntries([](json& entry) { entry["sha256"] = std::string(64, 'a'); }),
                {{good.name, json::array({served(good)})}}),
         {"error   " + image + "SHA-256 of the " + size + " bytes served is " + good.sha256 + ", \"sha256\" is " +
          std::string(64, 'a')},
         1},
        {"a name too long for a part file",
         script(changedEntries([&](json& entry) { entry["name"] = longName; }), {{longName, json::array({served(good)})}}),
         {"error   latest.json: the installer refuses it on arm64: it refuses \"name\" "
          "\"nnnnnnnnnnnnnnnnnnnnnnnn…nnnnnnnn.dmg\" (251 bytes)",
          "error   latest.json: the installer refuses it on x86_64: it refuses \"name\" "
          "\"nnnnnnnnnnnnnnnnnnnnnnnn…nnnnnnnn.dmg\" (251 bytes)"},
         1},
        {"a manifest a proxy keeps for an hour",
         goodWith(json::array({served(good)}), {{"headers", {{"Cache-Control", "public, max-age=3600"}}}}),
         {"warning latest.json: Cache-Control \"public, max-age=3600\" lets a proxy hand out this manifest for 3600 s"},
         0},
        {"no manifest", script(good.manifest, {}, {{"status", 404}}), {"error   latest.json: status 404"}, 1},
        {"no image", script(good.manifest, {}), {"error   " + image + "not reachable for arm64 and x86_64: status 404"},
         1},
        {"each processor its own image, one signed by another team",
         script(mixed, {{good.name, json::array({served(good)})},
                        {signedByOther.name, json::array({served(signedByOther)})}}),
         {"error   Tavrino-2.0-other.dmg: codesign refuses Tavrino.app for team " + std::string(team)}, 1},
        {"a bundle under another name", script(renamed.manifest, {{renamed.name, json::array({served(renamed)})}}),
         {"error   Tavrino-2.0-renamed.dmg: the top of the volume holds no folder Tavrino.app (it holds: Other.app)"},
         1},
        {"a certificate nobody trusts", goodWith(json::array({served(good)})),
         {"error   latest.json: not reachable: "}, 1, FixtureServer::Certificate::untrusted},
    };
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        // A new server for each case, so its replies start again from the first and its
        // certificate can differ.
        const FixtureServer server(broken.script, broken.certificate);
        const auto outcome = check(server, broken.options);
        EXPECT_EQ(outcome.status, broken.status) << outcome.output;
        const auto found = findings(outcome.output);
        // Does not stop the case when the counts differ: the loop below still compares as many
        // lines as both lists have, which shows where they part.
        EXPECT_EQ(found.size(), broken.findings.size()) << outcome.output;
        for (std::size_t i = 0; i < std::min(found.size(), broken.findings.size()); ++i)
            EXPECT_TRUE(found[i].starts_with(broken.findings[i]))
                << found[i] << "\ndoes not start with\n" << broken.findings[i];
        // A case without such text has an empty string here, which is found at position 0, so the
        // check passes.
        EXPECT_NE(outcome.output.find(broken.mentions), std::string::npos) << outcome.output;
        // Only the redirect case has this text in an address, but every report is held to it.
        EXPECT_EQ(outcome.output.find("s3cret"), std::string::npos) << outcome.output;
        // Checked for failed runs too: stopping early, at a timeout or a refused image, must clean
        // up as a full run does.
        EXPECT_EQ(entriesOf(temporary), std::vector<std::string>{});
    }
}

// The counterpart of the check for '\r' in the good release's test, where the output is no
// terminal and no bar may appear.
TEST_F(CheckReleaseTest, ShowsProgressOnATerminalOnly) {
    const Published release = publish("2.0");
    const FixtureServer server(script(release.manifest, {{release.name, json::array({served(release)})}}));
    // script(1) gives the command a terminal for its output; the report itself is the same.
    const std::string command = "TMPDIR=" + temporary.string() + " " + tool("check-release").string() + " " +
                                server.url("/downloads/") + " --ca-file " + http_test::certs().ca.string();
    // With -e, script ends with the command's own exit status, without which the status check
    // would say nothing about check-release. -q leaves out script's own messages, and the
    // recording goes to /dev/null.
    const auto outcome = run("/usr/bin/script", {"-qec", command, "/dev/null"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    // Drawn over and over on one line, and erased before the report goes on.
    const std::string erase = "\r\033[K";
    // Return to the start of the line, then erase to its end. Each drawing of the bar begins with
    // it, and so does the first report line after the bar.
    const auto bar = outcome.output.find(erase + "Tavrino-2.0.dmg                  [");
    ASSERT_NE(bar, std::string::npos) << outcome.output;
    // Searches from the bar onwards, so the erased line has to come after a drawn bar and not
    // before it.
    EXPECT_NE(outcome.output.find(erase + "ok      Tavrino-2.0.dmg: reachable", bar), std::string::npos)
        << outcome.output;
    // Nine and not the eleven of the good release's test, as this command gives neither --tools
    // nor --team.
    EXPECT_NE(outcome.output.find("summary: 9 ok, 0 warnings, 0 errors"), std::string::npos) << outcome.output;
}

// Interrupts the tool at a moment when its folder surely holds a partly saved image, so an empty
// folder afterwards shows that the signal led to a clean-up.
TEST_F(CheckReleaseTest, CtrlCMidDownloadRemovesTheTemporaryFolder) {
    const Published release = publish("2.0");
    // The reply stops after 100000 bytes, well short of an image with 1,500,000 random bytes in
    // it, so the download cannot finish before the signal arrives.
    const FixtureServer server(
        script(release.manifest, {{release.name, json::array({served(release, {{"stall_after", 100000}})})}}));
    // env replaces itself with check-release and keeps its process id, so the signal sent to this
    // child reaches the tool itself.
    tools_test::Child checking("/usr/bin/env", checkCommand(server));
    // The image is saved for mounting: it shows up in the check's folder as it arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The size is asked only once the file exists, because file_size throws for a missing file.
    // The threshold is the number of bytes after which the server stalls, so it is reached and
    // then stays true.
    const auto saved = [&] {
        for (const auto& folder : fs::directory_iterator(temporary))
            if (fs::exists(folder.path() / release.name) && fs::file_size(folder.path() / release.name) >= 100000)
                return true;
        return false;
    };
    while (!saved() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked again because the loop also ends when the 30 seconds are over. Stopping here avoids
    // interrupting a tool that has saved nothing yet.
    ASSERT_TRUE(saved()) << "the download did not start";
    ::kill(checking.pid(), SIGINT);
    // 130, the status a shell gives for a command ended by SIGINT, so a calling script sees the
    // interruption.
    EXPECT_EQ(checking.wait(), 128 + SIGINT);
    EXPECT_EQ(entriesOf(temporary), std::vector<std::string>{});
}

// Wrong arguments end with status 2, apart from the 1 of a release with errors. No server is
// started: a command line that got as far as asking for the manifest would not give 2, and the
// test would fail.
TEST_F(CheckReleaseTest, RefusesWhatTheInstallerWouldNeverLoad) {
    // In order: an address without TLS, one without a scheme, --tools without the --team it needs,
    // a team in lower case, a deadline of zero and a deadline that is no number.
    const std::vector<std::vector<std::string>> commandLines = {
        {"http://127.0.0.1:1/downloads/"},
        {"downloads/"},
        {"https://127.0.0.1:1/downloads/", "--tools", dir / "bin"},
        {"https://127.0.0.1:1/downloads/", "--tools", dir / "bin", "--team", "lowercase1"},
        {"https://127.0.0.1:1/downloads/", "--deadline", "0"},
        {"https://127.0.0.1:1/downloads/", "--deadline", "soon"},
    };
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(arguments.front() + " " + std::to_string(arguments.size()));
        EXPECT_EQ(run(tool("check-release"), arguments).status, 2);
    }
}

}  // namespace
