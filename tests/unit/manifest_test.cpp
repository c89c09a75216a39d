#include "manifest/acceptance.h"
#include "manifest/processor.h"
#include "tests/unit/harness.h"

namespace {

// 64 characters is the one length the acceptance takes. The letters are lower case already, so the
// stored digest compares equal to this text although digests are lowered on the way in.
const std::string hash64 = std::string(64, 'a');

// The entry is raw JSON placed under x86_64, beside an arm64 entry that is good in itself, so a
// bad entry must be refused even with a usable neighbour. The version argument brings its own
// trailing comma: passing an empty string drops the member and still leaves valid JSON.
std::string manifestWith(const std::string& entry, const std::string& version = R"("version":"2.1",)") {
    return "{" + version + R"("files":{"x86_64":)" + entry + R"(,"arm64":{"name":"A.dmg","size":2000000,"sha256":")" +
           hash64 + R"("}}})";
}

// Arguments are raw JSON values, so a caller supplies the quotes of a string itself. That lets one
// helper also produce wrong types: entryWith("7", "2000000") gives {"name":7,"size":2000000,...}.
std::string entryWith(const std::string& name, const std::string& size, const std::string& sha = "\"" + hash64 + "\"") {
    return R"({"name":)" + name + R"(,"size":)" + size + R"(,"sha256":)" + sha + "}";
}

// Needed beside std::string(n, c), which repeats a single byte, while the é used below takes two
// bytes in UTF-8 and "%41" takes three.
std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// Response and body are optional separately, because an attempt can end with neither, or with a
// head whose body never came.
struct AcceptanceCase {
    std::string name;
    std::optional<platform::Response> response;
    std::optional<std::string> body;
    bool accepted;
};

}  // namespace

// Only acceptance or refusal is compared, not which rule refused, so a row proves its rule only as
// long as the rest of its input is good. When adding a rule, add a row that breaks that rule
// alone, and one just inside its limit.
TEST(ManifestAcceptance, RulesInOrder) {
    const platform::Response ok{true, 200};
    const std::string good = manifestWith(entryWith(R"("Tavrino-2.1.dmg")", "2000000"));
    // Limits are tested from both sides. A name of 246 + 4 = 250 bytes becomes 255 with ".part",
    // and 251 would become 256. Bytes count, not characters: 124 × 2 + 4 = 252 is refused, 123 × 2
    // + 4 = 250 passes. The size must exceed 1000000 and fit in a signed 64-bit integer; 2^63
    // written as a fraction matters because the largest such integer, converted to double, rounds
    // up to exactly that value. The NUL rows append std::string(1, '\0'), since a "\0" literal
    // would append nothing.
    const std::vector<AcceptanceCase> cases = {
        {"accepted", ok, good, true},
        {"no response", std::nullopt, good, false},
        {"not HTTP", platform::Response{false, 200}, good, false},
        {"404", platform::Response{true, 404}, good, false},
        {"500", platform::Response{true, 500}, good, false},
        {"304", platform::Response{true, 304}, good, false},
        {"206", platform::Response{true, 206}, good, false},
        {"no body", ok, std::nullopt, false},
        {"empty body", ok, "", false},
        {"not JSON", ok, "<html>", false},
        {"array at the top", ok, "[" + good + "]", false},
        {"no files", ok, R"({"version":"1"})", false},
        {"files is an array", ok, R"({"files":[{"name":"A.dmg"}]})", false},
        {"no entry for this processor", ok,
         R"({"files":{"arm64":{"name":"A.dmg","size":2000000,"sha256":")" + hash64 + R"("}}})", false},
        {"entry is not an object", ok, R"({"files":{"x86_64":"A.dmg"}})", false},
        {"name missing", ok, manifestWith(R"({"size":2000000,"sha256":")" + hash64 + "\"}"), false},
        {"name not a string", ok, manifestWith(entryWith("7", "2000000")), false},
        {"size as a string", ok, manifestWith(entryWith(R"("A.dmg")", R"("2000000")")), false},
        {"size true", ok, manifestWith(entryWith(R"("A.dmg")", "true")), false},
        {"sha256 not a string", ok, manifestWith(entryWith(R"("A.dmg")", "2000000", "64")), false},
        {"slash in name", ok, manifestWith(entryWith(R"("../A.dmg")", "2000000")), false},
        {"slash at the end", ok, manifestWith(entryWith(R"("A.dmg/")", "2000000")), false},
        {"capital DMG", ok, manifestWith(entryWith(R"("A.DMG")", "2000000")), false},
        {"dmg then more", ok, manifestWith(entryWith(R"("A.dmg.zip")", "2000000")), false},
        {"NUL in name", ok, manifestWith(entryWith(R"("A\u0000.dmg")", "2000000")), false},
        {"newline in name", ok, manifestWith(entryWith(R"("A\n.dmg")", "2000000")), false},
        {"DEL in name", ok, manifestWith(entryWith(R"("A\u007f.dmg")", "2000000")), false},
        {"space, query and non-ASCII in name", ok, manifestWith(entryWith(R"("T v?#%\u00e9.dmg")", "2000000")), true},
        // The part file's name, the image's name with ".part", must fit in 255 bytes on disk; the
        // name is stored as it stands (its percent-encoding is only for the request).
        {"name of 250 bytes", ok, manifestWith(entryWith("\"" + std::string(246, 'n') + ".dmg\"", "2000000")), true},
        {"name of 251 bytes", ok, manifestWith(entryWith("\"" + std::string(247, 'n') + ".dmg\"", "2000000")), false},
        {"name of 252 bytes in 128 characters", ok,
         manifestWith(entryWith("\"" + repeated("\u00e9", 124) + ".dmg\"", "2000000")), false},
        {"name of 250 bytes that is three times longer percent-encoded", ok,
         manifestWith(entryWith("\"" + repeated("\u00e9", 123) + ".dmg\"", "2000000")), true},
        {"name of 250 bytes with percent signs, kept as they are", ok,
         manifestWith(entryWith("\"" + repeated("%41", 82) + ".dmg\"", "2000000")), true},
        {"size 1000000", ok, manifestWith(entryWith(R"("A.dmg")", "1000000")), false},
        {"size 1000001", ok, manifestWith(entryWith(R"("A.dmg")", "1000001")), true},
        {"negative size", ok, manifestWith(entryWith(R"("A.dmg")", "-5000000")), false},
        {"largest 64-bit size", ok, manifestWith(entryWith(R"("A.dmg")", "9223372036854775807")), true},
        {"size past 64 bits", ok, manifestWith(entryWith(R"("A.dmg")", "9223372036854775808")), false},
        {"huge fractional size", ok, manifestWith(entryWith(R"("A.dmg")", "1e300")), false},
        {"2^63 as a fraction", ok, manifestWith(entryWith(R"("A.dmg")", "9223372036854775808.0")), false},
        {"sha256 of 63", ok, manifestWith(entryWith(R"("A.dmg")", "2000000", "\"" + std::string(63, 'a') + "\"")), false},
        {"sha256 of 65", ok, manifestWith(entryWith(R"("A.dmg")", "2000000", "\"" + std::string(65, 'a') + "\"")), false},
        {"sha256 not hex but 64 long", ok, manifestWith(entryWith(R"("A.dmg")", "2000000", "\"" + std::string(64, 'z') + "\"")), true},
        // One JSON document and nothing after it but white space; a JSON reader may stop at a NUL.
        {"white space after the document", ok, good + " \n\t\r ", true},
        {"NUL and garbage after the document", ok, good + std::string(1, '\0') + "garbage", false},
        {"NUL after the document", ok, good + std::string(1, '\0'), false},
        {"a second document", ok, good + good, false},
        {"other members ignored", ok,
         R"({"extra":[1,2],"files":{"x86_64":{"name":"A.dmg","size":2000000,"sha256":")" + hash64 +
             R"(","notes":null},"ppc":5}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-fatal check, so one failing row is reported under its name and the remaining rows
        // still run.
        EXPECT_EQ(acceptManifest(c.response, c.body, "x86_64").has_value(), c.accepted);
    }
}

// Accepted manifests are not stored word for word. The version is optional, and anything but a
// string becomes empty instead of causing a refusal; a fractional size is cut, not rounded, so
// 2500000.9 gives 2500000.
TEST(ManifestAcceptance, StoredValues) {
    const platform::Response ok{true, 200};
    struct Case {
        std::string name, body, version, fileName, fileHash;
        std::int64_t fileTotal;
    };
    // Four times sixteen characters, mixing letters with digits to show that lowering leaves the
    // digits alone.
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    const std::vector<Case> cases = {
        {"plain", manifestWith(entryWith(R"("T-2.dmg")", "1000001")), "2.1", "T-2.dmg", hash64, 1000001},
        {"fraction dropped", manifestWith(entryWith(R"("T.dmg")", "2500000.9")), "2.1", "T.dmg", hash64, 2500000},
        {"upper-case digest lowered", manifestWith(entryWith(R"("T.dmg")", "2000000", "\"" + upper + "\"")), "2.1",
         "T.dmg", "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", 2000000},
        {"version missing", manifestWith(entryWith(R"("T.dmg")", "2000000"), ""), "", "T.dmg", hash64, 2000000},
        {"version null", manifestWith(entryWith(R"("T.dmg")", "2000000"), R"("version":null,)"), "", "T.dmg", hash64, 2000000},
        {"version a number", manifestWith(entryWith(R"("T.dmg")", "2000000"), R"("version":3,)"), "", "T.dmg", hash64, 2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = acceptManifest(ok, c.body, "x86_64");
        // Fatal, unlike the checks after it: reading through an empty optional would be undefined
        // behaviour.
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->version, c.version);
        EXPECT_EQ(entry->fileName, c.fileName);
        EXPECT_EQ(entry->fileTotal, c.fileTotal);
        EXPECT_EQ(entry->fileHash, c.fileHash);
    }
}

// The same body is tried with both keys. Its acceptance for x86_64 shows that the body is good, so
// the refusal for arm64 can only come from the missing entry.
TEST(ManifestAcceptance, ThereIsNoFallbackToTheOtherProcessor) {
    const std::string onlyIntel = R"({"files":{"x86_64":{"name":"A.dmg","size":2000000,"sha256":")" + hash64 + R"("}}})";
    EXPECT_FALSE(acceptManifest(platform::Response{true, 200}, onlyIntel, "arm64"));
    EXPECT_TRUE(acceptManifest(platform::Response{true, 200}, onlyIntel, "x86_64"));
}

// The base constructor has already launched the installer, so task 0 is waiting for its answer
// when a test body begins.
class ManifestFetchTest : public InstallerTest {
protected:
    testing_support::FakeSharedSession& shared() { return platform.httpLayer.shared; }
    // Tasks are numbered in the order they were requested, and at() throws if the expected request
    // was never made. The completion runs inside this call, but what it posts to the main queue
    // waits until a test runs that queue. Being offline is expressed by an empty response and
    // body.
    void answer(std::size_t task, std::optional<platform::Response> response, std::optional<std::string> body) {
        shared().tasks.at(task).completion(std::move(body), response, std::nullopt);
    }
    // The installer picks its entry by the processor it runs on, so bodies must use this key for
    // the tests to pass on either kind of machine.
    std::string key() const { return isAppleSilicon() ? "arm64" : "x86_64"; }
};

TEST_F(ManifestFetchTest, RequestsLatestJsonWithoutCacheOrHeaders) {
    ASSERT_EQ(shared().tasks.size(), 1u);
    const auto& request = shared().tasks[0].request;
    EXPECT_EQ(request.url, "https://downloads.test/downloads/latest.json");
    EXPECT_EQ(request.timeoutInterval, 20);
    // A manifest that trickles in is never idle for 20 s; a minute in all ends the attempt.
    EXPECT_EQ(request.deadline, 60);
    EXPECT_EQ(request.cachePolicy, platform::CachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_TRUE(request.headers.empty());
    // 1 << 20 is 1048576 bytes, the most that a manifest body may take.
    EXPECT_EQ(request.maxBodyBytes, 1 << 20);
    EXPECT_EQ(request.userAgent, std::string("install-tavrino/") + INSTALLER_PROJECT_VERSION);
    // The request is recorded during launch, but the label's text is still queued until this runs.
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Checking for the newest version…");
}

// Follows three refusals of different kinds, a bad status, no response and a head without a body,
// which must all lead to the same 5 s wait and a new request.
TEST_F(ManifestFetchTest, RefusedAttemptsRetryEveryFiveSeconds) {
    platform.main.runUntilIdle();
    answer(0, platform::Response{true, 404}, "not here");
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Waiting for the internet connection…");
    EXPECT_EQ(detail(), "It continues by itself when the connection is back.");
    EXPECT_EQ(in().fileName, "") << "a refused attempt writes no field";

    // 4.9 s and then 0.1 s pin the wait from both sides: no request before 5 s, one at 5 s.
    platform.main.advance(4.9);
    EXPECT_EQ(shared().tasks.size(), 1u);
    platform.main.advance(0.1);
    ASSERT_EQ(shared().tasks.size(), 2u);
    EXPECT_EQ(status(), "Checking for the newest version…");
    // The new attempt changes the status alone, so the detail of the last refusal stays on screen.
    EXPECT_EQ(detail(), "It continues by itself when the connection is back.");

    answer(1, std::nullopt, std::nullopt);  // offline
    platform.main.advance(5);
    EXPECT_EQ(shared().tasks.size(), 3u);

    // A trickle ended at the request's deadline: its head came, its body never did.
    answer(2, platform::Response{true, 200}, std::nullopt);
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Waiting for the internet connection…");
    platform.main.advance(5);
    EXPECT_EQ(shared().tasks.size(), 4u);
}

// A busy release server that says when to come back is not asked again before then, nor after ten
// minutes; the window says what it says of any refused attempt.
TEST_F(ManifestFetchTest, ABusyServerIsAskedAgainOnlyAfterTheTimeItGives) {
    const std::vector<std::pair<platform::Response, double>> replies = {
        {{true, 503, {{"Retry-After", "120"}}}, 120},
        {{true, 429, {{"Retry-After", "3600"}}}, 600},
        {{true, 503, {{"Retry-After", "2"}}}, 5},
        {{true, 503}, 5},
    };
    for (std::size_t attempt = 0; attempt < replies.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        const auto& [head, delay] = replies[attempt];
        answer(attempt, head, "busy");
        platform.main.runUntilIdle();
        EXPECT_EQ(status(), "Waiting for the internet connection…");
        EXPECT_EQ(platform.main.nextDelay(), delay);
        platform.main.advance(delay - 0.1);
        EXPECT_EQ(shared().tasks.size(), attempt + 1);
        platform.main.advance(0.1);
        EXPECT_EQ(shared().tasks.size(), attempt + 2);
    }
}

TEST_F(ManifestFetchTest, AnAcceptedManifestStoresItsFieldsAndStartsTheDownload) {
    const std::string body = R"({"version":"3.0","files":{")" + key() +
                             R"(":{"name":"Tavrino-3.0.dmg","size":5000000,"sha256":")" + hash64 + R"("}}})";
    // The fields are read straight after this call, before the main queue runs: they must be
    // stored by the time the hand-over starts the download, which builds its URL from the file
    // name.
    answer(0, platform::Response{true, 200}, body);
    EXPECT_EQ(in().version, "3.0");
    EXPECT_EQ(in().fileName, "Tavrino-3.0.dmg");
    EXPECT_EQ(in().fileTotal, 5000000);
    EXPECT_EQ(in().fileHash, hash64);
    EXPECT_TRUE(session().requests.empty()) << "the hand-over runs on the main queue";
    platform.main.runUntilIdle();
    ASSERT_EQ(session().requests.size(), 1u);
    EXPECT_EQ(session().requests[0].url, "https://downloads.test/downloads/Tavrino-3.0.dmg");
}

// Left as they are, "?" would start a query and "#" a fragment, and the server would be asked for
// another path. "%" becomes %25 so that it is not taken for an escape, and é becomes its two UTF-8
// bytes, %C3%A9. The body has no version, which does not hinder the download.
TEST_F(ManifestFetchTest, TheNameIsOnePercentEncodedPathComponent) {
    const std::string body = R"({"files":{")" + key() + R"(":{"name":"T v?x#y%z\u00e9.dmg","size":5000000,"sha256":")" +
                             hash64 + R"("}}})";
    answer(0, platform::Response{true, 200}, body);
    platform.main.runUntilIdle();
    ASSERT_EQ(session().requests.size(), 1u);
    EXPECT_EQ(session().requests[0].url, "https://downloads.test/downloads/T%20v%3Fx%23y%25z%C3%A9.dmg");
}

// The refusal has a retry pending when the run ends. 60 s would hold twelve intervals, yet neither
// a request nor the "Checking" status may follow.
TEST_F(ManifestFetchTest, NoRequestOnceTheRunHasEnded) {
    answer(0, platform::Response{true, 500}, std::nullopt);
    platform.main.runUntilIdle();
    in().applicationWillTerminate();
    platform.main.advance(60);
    EXPECT_EQ(shared().tasks.size(), 1u);
    EXPECT_EQ(status(), "Waiting for the internet connection…");
}
