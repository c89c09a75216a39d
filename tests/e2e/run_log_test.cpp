// The run log of the real installer: for each kind of run, the records support needs to follow it,
// in the order they happened, as the installer wrote them while it ran.

#include <functional>

#include "platform/system.h"
#include "tests/e2e/fixture.h"
#include "tests/support/test_mount.h"

namespace e2e {
namespace {

// Chooses which helper follows the run to its end: expectInstalled or expectRestsOnScreen. It says
// nothing of the exit status: a run that rests on screen with a failure also logs "exit status 0".
enum class Ending { installed, restsOnScreen };

// What a row's expected records may name.
struct Seen {
    // A reference, so the release must outlive this struct; the test keeps both as locals, with
    // the release declared first.
    const Release& release;
    std::string origin;     // who answers: "https://127.0.0.1:PORT"
    std::string downloads;  // the download directory's URL
    // Holds the path with its symbolic links resolved, because expected records such as the attach
    // command are compared with the log character by character.
    std::string workDir;
};

// One row of the table. The image's name, size and digest exist only once the test has published
// the recipe, so the replies and the records are functions called then, not ready values.
struct LoggedRun {
    const char* name;
    Recipe recipe;
    // Gives the image's replies in the order they are served. The root folder is passed for rows
    // that must first write a file of their own, such as a damaged image.
    std::function<json(const Release&, const fs::path& root)> imageReplies;
    // The test turns this name into an empty file in the faults folder; a null pointer writes
    // none.
    const char* failingTool;  // a probed tool that fails, or none
    bool declinedHandOff;     // a Tavrino 1.0 runs, and the alert is answered "Not now"
    Ending ending;
    // The starts of lines the log must hold, in this order; other lines may come between them.
    std::function<std::vector<std::string>(const Seen&)> records;
};

// Googletest finds this by its name and arguments, and prints a row as its name instead of dumping
// its bytes.
void PrintTo(const LoggedRun& run, std::ostream* out) { *out << run.name; }

// The same word is the manifest's key under "files" and the name in the log's manifest records, so
// both are built from here.
std::string processor() { return platform::machineIsArm64() ? "arm64" : "x86_64"; }

// The first records of a run that gets the manifest at the first try.
std::vector<std::string> manifestRecords(const Seen& seen) {
    const Release& r = seen.release;
    // INSTALLER_PROJECT_VERSION is a string literal macro, joined to its neighbours by the
    // compiler. The records are starts of lines: "Content-Length " stops before the manifest's
    // length, and "manifest ended with " before its count, so neither has to be known here.
    return {"run: install-tavrino " INSTALLER_PROJECT_VERSION ", processor " + processor() +
                ", download host 127.0.0.1:" + std::to_string(serverPort()),
            "stage fetchManifest",
            "status \"Checking for the newest version…\"",
            "manifest request " + seen.downloads + "latest.json, no Range",
            "manifest reply 200 from " + seen.origin + ", Content-Length ",
            "manifest ended with ",
            "manifest accepted for " + processor() + ": version \"2.0\", \"" + r.imageName + "\", " +
                std::to_string(r.size) + " bytes, sha256 " + sha256Of(r.image)};
}

// Lets a row chain its lists in the order the log must show them. The first list is taken by
// value, so the temporary result of one addition is extended by the next. Additions of strings
// still find the standard operator through their arguments.
std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Ends in a colon and a space because the caller appends the reason: "dropped: " after a cut,
// "complete" after the last byte.
std::string held(const Seen& seen, std::int64_t bytes) {
    return std::to_string(bytes) + " of " + std::to_string(seen.release.size) + " bytes held: ";
}

// The image cut after 700000 bytes, then served whole (from there, asked for a range).
json cutAndResumed(const Release& r, const fs::path&) {
    // The second reply names the same file without a cut. With an image of 1600000 bytes, the
    // resumed request gets the 900000 that are missing.
    return json::array({{{"body_file", r.image}, {"cut_after", 700000}}, {{"body_file", r.image}}});
}

// A download cut after 700000 bytes, continued 4 s later from there.
std::vector<std::string> droppedAndResumed(const Seen& seen) {
    const Release& r = seen.release;
    const std::string size = std::to_string(r.size);
    // With an image of 1600000 bytes the second reply must say Content-Length 900000 and
    // Content-Range bytes 700000-1599999/1600000, as the last offset is one less than the size.
    // The detail line has fixed words: 700000 bytes show as 1 MB, and the published image must
    // show as 2 MB, so a change to either size changes that line too.
    return {"stage startDownload",
            "status \"Downloading Tavrino 2.0…\"",
            "image request " + seen.downloads + r.imageName + ", no Range",
            "image reply 200 from " + seen.origin + ", Content-Length " + size + ", no Content-Range",
            "image ended with " + held(seen, 700000) + "dropped: ",
            "status \"The connection dropped. Waiting to continue…\"",
            "detail \"1 MB of 2 MB is safe. Nothing is lost.\"",
            "stage startDownload",
            "status \"Continuing the download of Tavrino 2.0…\"",
            "image request " + seen.downloads + r.imageName + ", Range bytes=700000-",
            "image reply 206 from " + seen.origin + ", Content-Length " + std::to_string(r.size - 700000) +
                ", Content-Range bytes 700000-" + std::to_string(r.size - 1) + "/" + size,
            "image ended with " + held(seen, r.size) + "complete",
            "stage verify",
            "digest matches the manifest's",
            "stage install"};
}

// A tool's start is logged with its full path and arguments, its end with the bare name, as in
// "tool hdiutil: exit status 0". The closing space keeps the path whole and lets the caller append
// the arguments.
std::string tool(const std::string& name) { return "tool " + (toolFolder() / name).string() + " "; }

// No running copy, the image attached and codesign started.
std::vector<std::string> attachedAndChecked(const Seen& seen) {
    // The mount folder's name is compared only up to "mount-", and the signing requirement only up
    // to its first clause. A row where a copy is running cannot use this list, since it expects 0
    // copies.
    return {"stage closeRunningCopies",
            "copies: 0 found",
            "stage mountAndCheck",
            tool("hdiutil") + "attach " + seen.workDir + "/" + seen.release.imageName +
                " -nobrowse -readonly -noautoopen -mountpoint " + seen.workDir + "/mount-",
            "tool hdiutil: exit status 0",
            tool("codesign") + "--verify --deep --strict -R '=anchor apple generic"};
}

// Within a row's records, two string literals with no comma between them are one record split over
// two source lines. A comma added there would demand two log lines, the second starting in
// mid-sentence.
const std::vector<LoggedRun> loggedRuns = {
    {"ADroppedDownloadIsResumedAndInstalled", {.version = "2.0"},
     cutAndResumed,
     nullptr, false, Ending::installed,
     [](const Seen& seen) {
         // The three shared lists cover the run up to the start of codesign; the row adds what
         // follows its answer. The image must be detached before "stage complete", and the new
         // copy opened before the end is logged.
         return manifestRecords(seen) + droppedAndResumed(seen) + attachedAndChecked(seen) +
                std::vector<std::string>{
                    "tool codesign: exit status 0",
                    "stage place",
                    "placement: into " + systemApplications().string(),
                    tool("ditto"),
                    "tool ditto: exit status 0",
                    "placement: installed " + (systemApplications() / "Tavrino.app").string() +
                        ", where there was none",
                    tool("hdiutil") + "detach ",
                    "tool hdiutil: exit status 0",
                    "stage complete",
                    "status \"Tavrino 2.0 is installed.\"",
                    "detail \"It is in your " + systemApplications().filename().string() +
                        " folder. Opening it now…\"",
                    "launch: opened the new copy",
                    "end installed, exit status 0"};
     }},
    {"ADamagedDownloadIsFetchedAgainAndInstalled", {.version = "2.0"},
     [](const Release& r, const fs::path& root) {
         // The damaged file goes first and the real one second, so the second attempt can succeed.
         return json::array({{{"body_file", damagedImage(r, root)}}, {{"body_file", r.image}}});
     },
     nullptr, false, Ending::installed,
     [](const Seen& seen) {
         // The damaged image has the full length, so its transfer ends as "complete" and only the
         // digest tells. The next request must have no Range: the bytes held are dropped, not
         // continued. "found " stops before the damaged file's digest, which the row does not work
         // out.
         return manifestRecords(seen) + std::vector<std::string>{
             "image ended with " + held(seen, seen.release.size) + "complete",
             "stage verify",
             "digest expected " + sha256Of(seen.release.image) + ", found ",
             "status \"The download arrived damaged. Starting it again…\"",
             "stage startDownload",
             "image request " + seen.downloads + seen.release.imageName + ", no Range",
             "image ended with " + held(seen, seen.release.size) + "complete",
             "stage verify",
             "digest matches the manifest's",
             "placement: installed "};
     }},
    {"AResumedDownloadWithARefusedSignatureIsNotInstalled", {.version = "2.0", .team = "ZZOTHER999"},
     cutAndResumed,
     nullptr, false, Ending::restsOnScreen,
     [](const Seen& seen) {
         // The manifest describes this very image, so the digest matches and the run gets as far
         // as codesign, which refuses the team. The image must be detached before the failure is
         // reported.
         return manifestRecords(seen) + droppedAndResumed(seen) + attachedAndChecked(seen) +
                std::vector<std::string>{
                    "tool codesign: exit status 1, last output:",
                    "output codesign: the signer is not of team " + teamID() + " but of team ZZOTHER999",
                    tool("hdiutil") + "detach ",
                    "tool hdiutil: exit status 0",
                    "failure \"The download could not be verified as the real Tavrino, so it was not installed.\" "
                    "(codesign: exit status 1)",
                    "detail \"If this keeps happening, write to " E2E_SUPPORT_EMAIL ".\"",
                    "end failed: \"The download could not be verified as the real Tavrino, so it was not "
                    "installed.\", exit status 0"};
     }},
    {"ACopyThatFailsIsNotInstalled", {.version = "2.0"},
     [](const Release& r, const fs::path&) { return json::array({{{"body_file", r.image}}}); },
     "ditto", false, Ending::restsOnScreen,
     [](const Seen& seen) {
         // Only ditto is made to fail, so attaching and checking pass as usual. The tool's exit
         // status must reach both the placement record and the failure, and the image is detached
         // even though the copy failed.
         return manifestRecords(seen) + attachedAndChecked(seen) +
                std::vector<std::string>{
                    "tool codesign: exit status 0",
                    "placement: into " + systemApplications().string(),
                    tool("ditto") + seen.workDir + "/mount-",
                    "tool ditto: exit status 1",
                    "placement: not installed: the copy failed: ditto: exit status 1",
                    tool("hdiutil") + "detach ",
                    "failure \"Could not copy Tavrino into " + systemApplications().filename().string() +
                        ". Check the free space on your disk.\" (the copy failed: ditto: exit status 1)",
                    "end failed: \"Could not copy Tavrino into "};
     }},
    {"ADeclinedHandOffKeepsTheDownload", {.version = "2.0"},
     [](const Release& r, const fs::path&) { return json::array({{{"body_file", r.image}}}); },
     nullptr, true, Ending::restsOnScreen,
     [](const Seen& seen) {
         // The alert comes after the digest check and before the image is attached, so
         // attachedAndChecked has no place here. The process number differs from run to run, and
         // the record stops before it.
         return manifestRecords(seen) + std::vector<std::string>{
             "digest matches the manifest's",
             "stage closeRunningCopies",
             "copies: 1 found, process ",
             "copies: the answer is \"Not now\"",
             "failure \"Not installed. Open the installer again when you are ready; the download is kept.\" (the "
             "answer was \"Not now\")",
             "end failed: \"Not installed. Open the installer again when you are ready; the download is kept.\", "
             "exit status 0"};
     }},
};

// Every row runs on the RunningCopy fixture, though only the declined one starts a copy.
class RunLogOf : public RunningCopy, public ::testing::WithParamInterface<LoggedRun> {};

TEST_P(RunLogOf, HoldsWhatSupportNeedsInOrder) {
    const LoggedRun& logged = GetParam();
    // Declared outside the condition so that the started copy's handle lives until the test ends,
    // not just to the closing brace below.
    std::unique_ptr<Child> runningCopy;
    if (logged.declinedHandOff) {
        // The old version must be in place and running before the installer starts, or the
        // installer would find 0 copies and show no alert.
        installDirectly(publish({.version = "1.0"}), systemApplications());
        runningCopy = startDemo(systemApplications() / "Tavrino.app");
    }
    const Release release = publish(logged.recipe);
    // Written before the installer starts, so the fault is there whenever the tool is run.
    if (logged.failingTool) testing_support::writeFile(faults / logged.failingTool, "");
    FixtureServer server(root / "server", routes(release, logged.imageReplies(release, root.path())));
    auto installer = startInstallerOnDisplay();
    // The alert appears only after the whole download has been checked, hence the long bound. It
    // has to be answered before the run can come to rest.
    if (logged.declinedHandOff) {
        ASSERT_TRUE(display->pressKeyInAlert("Escape", 60s)) << "no alert asked to close the running copy";
    }
    if (logged.ending == Ending::installed)
        expectInstalled(*installer, server, release, systemApplications(), work);
    else
        expectRestsOnScreen(*installer, server);

    const std::string origin = "https://127.0.0.1:" + std::to_string(serverPort());
    // The values follow the order of Seen's fields. weakly_canonical resolves links without
    // requiring that the whole path exists.
    const Seen seen{release, origin, origin + "/downloads/", fs::weakly_canonical(work).string()};
    // Read only after the run has been followed to its end, since the last line is checked too.
    const auto lines = runLogLines(work / logName);
    EXPECT_TRUE(testing_support::holdsInOrder(lines, logged.records(seen)));
    // Must stop the test here: back() on an empty list is undefined.
    ASSERT_FALSE(lines.empty());
    // Needed beside the records, as some rows stop sooner: the damaged download's list ends at
    // "placement: installed ".
    EXPECT_TRUE(lines.back().starts_with("end ")) << lines.back();
}

// The row's name becomes the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Installer, RunLogOf, ::testing::ValuesIn(loggedRuns),
                         [](const ::testing::TestParamInfo<LoggedRun>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Waits until the run log holds lines starting with each of starts, in order; a bound, never a sleep.
bool logHolds(const fs::path& log, const std::vector<std::string>& starts, std::chrono::seconds bound) {
    // The log may not exist yet when the wait begins, so that is asked first. Each try reads the
    // whole log again from its start, so a line written before the call counts as well.
    return eventually([&] { return fs::exists(log) && testing_support::holdsInOrder(runLogLines(log), starts); },
                      bound);
}

// Why each manifest was not taken, in check-release's words; and no network is no refusal.
TEST_F(EndToEnd, TheLogSaysWhyEachManifestWasNotTaken) {
    const Release release = publish({.version = "2.0"});
    const std::string key = processor();
    json sized = json::parse(testing_support::readFile(release.manifest));
    // Only the type changes: a size of 1600000 becomes the text "1600000". The rest of the
    // manifest stays valid, so the refusal can be about nothing else.
    sized["files"][key]["size"] = std::to_string(release.size);
    json script = routes(release, json::array({image(release)}));
    // Replaces the manifest route that routes() set up. The replies are served in turn, one for
    // each request, and the real manifest comes last so that the run can finish.
    script["/downloads/latest.json"] = json::array(
        {{{"body", sized.dump()}},
         {{"body", "<html>Sign in</html>"}, {"headers", {{"Content-Type", "text/html"}}}},
         {{"status", 404}, {"body", "not found"}},
         {{"body_file", release.manifest.string()}}});
    FixtureServer server(root / "server", script);
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    // The length 20 is that of the sign-in body: 6 for the opening tag, 7 for the words, 7 for the
    // closing tag. It also tells this 200 reply from the first one, so a new body needs a new
    // number here.
    EXPECT_TRUE(testing_support::holdsInOrder(
        runLogLines(work / logName),
        {"manifest refused for " + key + ": it refuses \"size\" \"" + std::to_string(release.size) + "\"",
         "manifest reply 200 from https://127.0.0.1:" + std::to_string(serverPort()) +
             ", Content-Length 20, no Content-Range, Content-Type text/html",
         "manifest refused for " + key + ": the body is not a JSON object",
         "manifest refused for " + key + ": status 404, not 200", "manifest accepted for " + key}));
}

// However a run without an outcome of its own ends, its last line says how, with the exit status.
TEST_F(EndToEnd, TheLastLineSaysHowTheRunEnded) {
    // No server is started, so the installer stays waiting for a connection and has no outcome of
    // its own when the signal arrives.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        // Otherwise the wait below could be met by the previous signal's log, and the signal sent
        // before this run is waiting.
        fs::remove(work / logName);
        auto installer = startInstaller();
        ASSERT_TRUE(logHolds(work / logName, {"status \"Waiting for the internet connection…\""}, 30s));
        installer->signal(number);
        const auto status = installer->waitFor(20s);
        ASSERT_TRUE(status);
        // The installer must handle the signal and exit by itself; being killed by it would not
        // count as status 0.
        EXPECT_TRUE(exitedWith(*status, 0));
        const auto lines = runLogLines(work / logName);
        // sigabbrev_np gives the name without its prefix: SIGTERM yields "TERM", and the line must
        // read "end ended by signal SIGTERM, exit status 0". The whole line is compared, not just
        // its start.
        EXPECT_EQ(lines.back(), std::string("end ended by signal SIG") + sigabbrev_np(number) + ", exit status 0");
    }
}

TEST_F(EndToEnd, NoReplyAtAllIsNoRefusalAndTheSystemSaysWhy) {
    auto installer = startInstaller();
    ASSERT_TRUE(logHolds(work / logName,
                         {"manifest ended: no reply came: ", "status \"Waiting for the internet connection…\""}, 30s));
    const auto lines = runLogLines(work / logName);
    // Counted over the whole log, because holdsInOrder lets other lines come between and so cannot
    // show that one is absent.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("manifest refused"); }),
              0);
    EXPECT_TRUE(testing_support::holdsInOrder(lines, {"manifest ended: no reply came: Failed to connect to 127.0.0.1 port"}));
    // With nothing to connect to, the run would go on waiting, so the test ends it.
    installer->signal(SIGTERM);
    EXPECT_TRUE(installer->waitFor(20s));
}

// A full disk: beside the sentence, the system's own reason for it.
TEST_F(EndToEnd, AFullDiskIsLoggedWithTheSystemsReason) {
    // The folder must exist before a file system can be mounted on it.
    fs::create_directories(work);
    // 512k is 524288 bytes, less than the image, which the rows above cut at 700000. The disk
    // therefore fills during the download, after the first bytes have been stored.
    const testing_support::TestMount small("tmpfs", work, "tmpfs", 0, "size=512k,mode=0700");
    // Mounting needs rights that not every machine grants; there the test is skipped with the
    // reason, not failed.
    if (!small.ok()) GTEST_SKIP() << small.reason();
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server", routes(release, json::array({image(release)})));
    auto installer = startInstaller();
    // The order matters: the failed write is reported first, and the request it cancels ends after
    // it.
    ASSERT_TRUE(logHolds(work / logName,
                         {"failure \"Could not write to your disk. Check that it has free space.\" (writing the part "
                          "file: No space left on device)",
                          "image ended with "},
                         60s))
        << testing_support::readFile(work / logName);
    // Searches the text itself because the line begins with a count of bytes the test does not
    // fix. The newline at the end shows that the reason closes the line.
    EXPECT_NE(testing_support::readFile(work / logName)
                  .find(" bytes held: cancelled: the disk refused the bytes: No space left on device\n"),
              std::string::npos)
        << "the request's end names the system's reason too";
    installer->signal(SIGTERM);
    EXPECT_TRUE(installer->waitFor(20s));
}

// A redirect is named where it leads, without the query that signs it; the reply names who gave it.
TEST_F(EndToEnd, ARedirectIsLoggedWithItsTargetWithoutItsQuery) {
    const Release release = publish({.version = "2.0"});
    // The image's own address gives nothing but the redirect; the bytes come from the mirror route
    // added below, whose key leaves out the query.
    json script = routes(release, json::array({{{"redirect", "/mirror/" + release.imageName + "?sig=s3cret"}}}));
    script["/mirror/" + release.imageName] = json::array({image(release)});
    FixtureServer server(root / "server", script);
    auto installer = startInstaller();
    expectInstalled(*installer, server, release, systemApplications(), work);
    const std::string origin = "https://127.0.0.1:" + std::to_string(serverPort());
    // These are starts of lines, so a target logged with its query would match as well. The search
    // of the whole log below is what rules that out, in every record.
    EXPECT_TRUE(testing_support::holdsInOrder(
        runLogLines(work / logName), {"image request " + origin + "/downloads/" + release.imageName,
                                      "image redirect to " + origin + "/mirror/" + release.imageName,
                                      "image reply 200 from " + origin + ", Content-Length "}));
    EXPECT_EQ(testing_support::readFile(work / logName).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace e2e
