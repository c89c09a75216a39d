#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

#include "tests/support/run_log_lines.h"
#include "tests/support/test_mount.h"
#include "tests/unit/harness.h"

namespace fs = std::filesystem;
using testing_support::FakeTask;
using testing_support::headerValue;
using testing_support::partialContent;
using testing_support::readFile;
using testing_support::writeFile;

class DownloadTest : public InstallerTest {
protected:
    // Sets the fields that describe the image directly, so that a test can call startDownload at
    // once with a known name and size.
    DownloadTest() {
        in().version = "2.0";
        in().fileName = "Tavrino-2.0.dmg";
        in().fileTotal = 2000000;
        image = std::string(static_cast<std::size_t>(in().fileTotal), '\0');
        // The pattern repeats every 2048 bytes, so bytes written at a wrong offset show up in a
        // comparison unless they are off by a multiple of 2048.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7919) >> 3);
        // Drains what starting up has queued, so that it does not run in the middle of a test.
        platform.main.runUntilIdle();
    }
    fs::path part() { return workDir() / "Tavrino-2.0.dmg.part"; }
    // The run log's last record of a request's end, without its time.
    std::string lastEnding() {
        // Searches from the end of the log, because one test can end several requests; the result
        // is empty when none has ended yet.
        const auto lines = testing_support::runLogLines(workDir() / "install.log");
        const auto found = std::find_if(lines.rbegin(), lines.rend(),
                                        [](const std::string& line) { return line.starts_with("image ended "); });
        return found == lines.rend() ? "" : *found;
    }
    const platform::Request& lastRequest() { return session().requests.back(); }

    // Feeds one task the way the session would: head, body in pieces, completion. A 206 is for the
    // end of the image from wherever body starts.
    void transfer(int status, const std::string& body) {
        const std::int64_t total = in().fileTotal;
        // The start is worked out from the length of the body: 1876544 bytes of a total of 2000000
        // start at byte 123456. A body as long as the whole image therefore starts at 0.
        transfer(status == 206 ? partialContent(total - static_cast<std::int64_t>(body.size()), total)
                               : platform::Response{true, status},
                 body);
    }
    void transfer(const platform::Response& head, const std::string& body) {
        FakeTask task;
        // A refused head gets no data, and data stops as soon as the installer cancels, but the
        // completion is delivered either way. A whole image arrives as 30 pieces of 65536 bytes
        // and a last one of 33920.
        if (net().didReceiveResponse(task, head) == platform::ResponseDisposition::allow) {
            for (std::size_t at = 0; at < body.size() && task.cancels == 0; at += 65536)
                net().didReceiveData(task, body.data() + at, std::min<std::size_t>(65536, body.size() - at));
        }
        // The completion carries no error even after a cancel, so the installer has to judge the
        // end by its own state.
        net().didCompleteWithError(task, std::nullopt);
    }

    std::string image;
};

TEST_F(DownloadTest, FreshStartCreatesAnEmptyPartFileAndAsksForEverything) {
    in().startDownload();
    EXPECT_TRUE(fs::exists(part()));
    EXPECT_EQ(fs::file_size(part()), 0u);
    ASSERT_EQ(session().requests.size(), 1u);
    EXPECT_EQ(lastRequest().url, "https://downloads.test/downloads/Tavrino-2.0.dmg");
    // No Range header: an empty part file has nothing to continue.
    EXPECT_TRUE(lastRequest().headers.empty());
    EXPECT_EQ(lastRequest().timeoutInterval, 30);
    EXPECT_EQ(lastRequest().cachePolicy, platform::CachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_EQ(lastRequest().userAgent, std::string("install-tavrino/") + INSTALLER_PROJECT_VERSION);
    EXPECT_EQ(in().received, 0);
    EXPECT_EQ(in().startOffset, 0);
    ASSERT_NE(in().handle, nullptr);
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Downloading Tavrino 2.0…");
    EXPECT_EQ(detail(), "0 MB of 2 MB (0%)");
    EXPECT_FALSE(bar().indeterminate);
}

// The part file exists here but is empty, which must count as a fresh start: the text says
// "Downloading" and not "Continuing", and no range is asked for.
TEST_F(DownloadTest, AnEmptyVersionLeavesASpaceBeforeTheEllipsis) {
    in().version = "";
    writeFile(part(), "");
    in().startDownload();
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Downloading Tavrino …");
    EXPECT_TRUE(lastRequest().headers.empty());
}

TEST_F(DownloadTest, HeldBytesAreContinuedWithARange) {
    // Offsets count from 0, so with 123456 bytes held the next one wanted is byte 123456, the very
    // number in the Range header.
    writeFile(part(), image.substr(0, 123456));
    in().startDownload();
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Continuing the download of Tavrino 2.0…");
    ASSERT_EQ(lastRequest().headers.size(), 1u);
    EXPECT_EQ(headerValue(lastRequest(), "Range"), "bytes=123456-");
    EXPECT_EQ(in().received, 123456);
    EXPECT_EQ(in().startOffset, 123456);

    transfer(206, image.substr(123456));
    EXPECT_EQ(readFile(part()), image);
    // The handle is closed by the time the completion returns, before the main queue runs again.
    EXPECT_EQ(in().handle, nullptr);
    EXPECT_EQ(lastEnding(), "image ended with 2000000 of 2000000 bytes held: complete");
}

TEST_F(DownloadTest, PartFilesThatCannotBeKeptAreThrownAway) {
    // held is the size of the part file before the start, and discard is the mark an earlier 416
    // would have left.
    struct Case {
        std::string name;
        std::size_t held;
        bool discard;
    };
    // 2000001 is one byte more than the image has, the smallest size that cannot be a beginning of
    // it. The second file has a usable size and is dropped for the mark alone.
    for (const auto& c : std::vector<Case>{{"larger than the image", 2000001, false}, {"marked by a 416", 1000, true}}) {
        SCOPED_TRACE(c.name);
        writeFile(part(), std::string(c.held, 'x'));
        in().discardPart = c.discard;
        // Requests add up over the cases, so each case looks at the increase and not at the total.
        const auto before = session().requests.size();
        in().startDownload();
        EXPECT_EQ(fs::file_size(part()), 0u);
        EXPECT_FALSE(in().discardPart);
        EXPECT_EQ(in().received, 0);
        ASSERT_EQ(session().requests.size(), before + 1);
        EXPECT_TRUE(lastRequest().headers.empty());
        transfer(200, "");  // let the task end so the next start begins from a closed handle
    }
}

TEST_F(DownloadTest, TheSweepKeepsOnlyTheCurrentPartFileAmongDownloads) {
    writeFile(part(), "abc");
    // The flag says whether the entry survives. Only the last extension counts, so archive.dmg.zip
    // stays; case matters, so SHOUT.PART stays; a leading dot protects nothing, so .hidden.part
    // goes.
    const std::vector<std::pair<std::string, bool>> entries = {
        {"Tavrino-1.0.dmg.part", false}, {"Tavrino-2.0.dmg", false}, {"old.dmg", false},
        {"notes.txt", true},             {"SHOUT.PART", true},       {"README", true},
        {".hidden.part", false},         {"archive.dmg.zip", true},
    };
    for (const auto& [name, _] : entries) writeFile(workDir() / name, "x");
    fs::create_directory(workDir() / "folder");
    fs::create_directory(workDir() / "mount-1.dmg");
    in().startDownload();
    for (const auto& [name, survives] : entries) EXPECT_EQ(fs::exists(workDir() / name), survives) << name;
    EXPECT_TRUE(fs::exists(workDir() / "folder"));
    EXPECT_FALSE(fs::exists(workDir() / "mount-1.dmg")) << "a folder with the extension goes too";
    EXPECT_EQ(readFile(part()), "abc");
}

// Whatever is at the part file's name that is not a regular file of ours is a leftover: nothing is
// ever written through a link, and nothing waits on a pipe. The alarm ends the test if it does.
TEST_F(DownloadTest, APartFileNameHoldingAnythingButARegularFileStartsAFreshDownload) {
    const fs::path userFile = platform.root / "user-notes.txt";
    const std::string notes(5000, 'n');
    // Each function puts one thing at the part file's name. The folder is not empty, so removing
    // it takes more than a plain remove, and opening the pipe for writing would wait for a reader.
    const std::vector<std::pair<std::string, std::function<void()>>> planted = {
        {"link to a user's file", [&] { fs::create_symlink(userFile, part()); }},
        {"link to a folder", [&] { fs::create_directory_symlink(platform.root.path(), part()); }},
        {"dangling link", [&] { fs::create_symlink(platform.root / "nowhere", part()); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directories(part() / "inside"); }},
    };
    for (const auto& [name, plant] : planted) {
        SCOPED_TRACE(name);
        // The notes are 5000 bytes long, so an installer that took the size through the link would
        // ask for "bytes=5000-".
        writeFile(userFile, notes);
        plant();
        const auto before = session().requests.size();
        ::alarm(10);
        in().startDownload();
        ::alarm(0);
        ASSERT_EQ(session().requests.size(), before + 1);
        EXPECT_TRUE(lastRequest().headers.empty()) << "a range taken from what was planted";
        // symlink_status looks at the name itself, where status would follow a link and could
        // report its target as a regular file.
        EXPECT_EQ(fs::symlink_status(part()).type(), fs::file_type::regular);
        transfer(200, image);
        EXPECT_EQ(readFile(part()), image);
        EXPECT_EQ(readFile(userFile), notes);
        // Opening the dangling link for writing could have created its target.
        EXPECT_FALSE(fs::exists(platform.root / "nowhere"));
        platform.main.runUntilIdle();
        // Frees the name for the next thing to be planted; creating a link or a pipe fails where
        // something already exists.
        fs::remove(part());
    }
}

// Something mounted at the part file's name or the image's: the run ends before it asks for a byte,
// saying what is in the way, and leaves the mount and what it shows as they are. Every later run
// would meet it as well.
TEST_F(DownloadTest, AMountAtANameTheDownloadNeedsIsNamedAsTheCause) {
    const std::string& reason = testing_support::privateMountNamespace();
    if (!reason.empty()) GTEST_SKIP() << reason;
    writeFile(platform.root / "user-file", "the user's file");
    for (const char* name : {"Tavrino-2.0.dmg.part", "Tavrino-2.0.dmg"}) {
        SCOPED_TRACE(name);
        writeFile(workDir() / name, "");
        const testing_support::TestMount bound((platform.root / "user-file").string(), workDir() / name, nullptr, MS_BIND);
        ASSERT_TRUE(bound.ok()) << bound.reason();
        in().finished = false;
        in().startDownload();
        platform.main.runUntilIdle();
        EXPECT_EQ(status(), "Something else is mounted at " + std::string(name) +
                                " in the folder installer. Restart your computer, then open the installer again.");
        EXPECT_TRUE(in().finished);
        EXPECT_TRUE(session().requests.empty());
        EXPECT_EQ(readFile(workDir() / name), "the user's file");
    }
    EXPECT_EQ(readFile(platform.root / "user-file"), "the user's file");
}

// A run killed after the download was given the image's name, to be mounted, must not cost the
// download: the whole image becomes the part file again and goes to the check, also where a
// leftover that is no download of ours has the part file's name.
TEST_F(DownloadTest, AnImageLeftUnderItsOwnNameBecomesThePartFileAgain) {
    const fs::path userFile = platform.root / "user-notes.txt";
    writeFile(userFile, "notes");
    const std::vector<std::pair<std::string, std::function<void()>>> atThePartFilesName = {
        {"nothing", [] {}},
        {"link to a user's file", [&] { fs::create_symlink(userFile, part()); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directories(part() / "inside"); }},
        {"hard link to a user's file", [&] { fs::create_hard_link(userFile, part()); }},
    };
    for (const auto& [name, plant] : atThePartFilesName) {
        SCOPED_TRACE(name);
        writeFile(workDir() / "Tavrino-2.0.dmg", image);
        plant();
        ::alarm(10);
        in().startDownload();
        ::alarm(0);
        EXPECT_TRUE(session().requests.empty()) << "the image was thrown away and fetched again";
        EXPECT_FALSE(fs::exists(workDir() / "Tavrino-2.0.dmg"));
        EXPECT_EQ(readFile(part()), image);
        EXPECT_EQ(readFile(userFile), "notes");
        platform.main.runUntilIdle();
        EXPECT_EQ(status(), "Checking the download…");
        fs::remove(part());
    }
}

TEST_F(DownloadTest, AnImageIsTakenBackOnlyAsARegularFileAndOnlyWithoutAPartFile) {
    // Beside a part file the image is an ordinary leftover.
    writeFile(part(), image.substr(0, 1000));
    writeFile(workDir() / "Tavrino-2.0.dmg", image);
    in().startDownload();
    EXPECT_FALSE(fs::exists(workDir() / "Tavrino-2.0.dmg"));
    // The 1000 bytes of the part file are continued although a complete image lay beside it: the
    // part file takes precedence.
    EXPECT_EQ(headerValue(lastRequest(), "Range"), "bytes=1000-");
    transfer(206, image.substr(1000));
    platform.main.runUntilIdle();

    // A link with the image's name is removed, and what it points at is left alone.
    fs::remove(part());
    const fs::path elsewhere = platform.root / "elsewhere.dmg";
    writeFile(elsewhere, image);
    fs::create_symlink(elsewhere, workDir() / "Tavrino-2.0.dmg");
    in().startDownload();
    // Looks at the link itself. A plain exists would follow it and would also say false if the
    // link were still there and its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(workDir() / "Tavrino-2.0.dmg")));
    EXPECT_TRUE(lastRequest().headers.empty());
    EXPECT_EQ(readFile(elsewhere), image);
}

TEST_F(DownloadTest, ACompletePartFileGoesStraightToVerification) {
    writeFile(part(), image);
    in().startDownload();
    EXPECT_TRUE(session().requests.empty());
    EXPECT_EQ(in().handle, nullptr);
    EXPECT_EQ(in().received, in().fileTotal);
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Checking the download…");
    // The check is queued but has not run: this test drains the main queue and leaves the
    // background queue alone.
    EXPECT_EQ(platform.background.pendingCount(), 1u);
}

// A start that comes after the end must leave no trace: no part file path, no sweep of old.dmg, no
// request and nothing queued for the main queue.
TEST_F(DownloadTest, NothingHappensOnceTheRunHasEnded) {
    writeFile(workDir() / "old.dmg", "x");
    in().finished = true;
    in().startDownload();
    EXPECT_FALSE(in().partURL);
    EXPECT_TRUE(fs::exists(workDir() / "old.dmg"));
    EXPECT_TRUE(session().requests.empty());
    EXPECT_EQ(platform.main.runUntilIdle(), 0);
}

TEST_F(DownloadTest, APartFileThatCannotBeOpenedEndsTheRun) {
    // A working directory that is a file stops root as well as anyone.
    fs::remove_all(workDir());
    writeFile(workDir(), "not a folder");
    in().startDownload();
    // The run ends within startDownload itself, before any request; only the message waits for the
    // main queue.
    EXPECT_TRUE(in().finished);
    EXPECT_TRUE(session().requests.empty());
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Could not write to your disk. Check that it has free space.");
}

TEST_F(DownloadTest, ResponseHeads) {
    struct Case {
        std::string name;
        platform::Response response;
        std::int64_t offset;
        platform::ResponseDisposition disposition;
        std::int64_t receivedAfter;
        std::size_t partSizeAfter;
        bool discard;
        std::string logged;  // how the run log says the request ended, after "... bytes held: "
    };
    using D = platform::ResponseDisposition;
    const std::string allowed = "dropped: cancelled";
    const std::string notContinued = "cancelled: the Content-Range does not continue the part file";
    const std::string refused = "cancelled: the status is none of 200, 206 and 416";
    const auto rangeField = [](const std::string& value) {
        return platform::Response{true, 206, {{"Content-Range", value}}};
    };
    const std::vector<Case> cases = {
        {"206 from the bytes held", partialContent(1000, 2000000), 1000, D::allow, 1000, 1000, false, allowed},
        {"206 to a fresh request", partialContent(0, 2000000), 0, D::allow, 0, 0, false, allowed},
        // Written where its Content-Range says it starts: over the bytes held, from byte 0.
        {"206 from byte 0 to a range", partialContent(0, 2000000), 1000, D::allow, 0, 0, false, allowed},
        // Bytes from anywhere else cannot continue the part file: the next attempt starts from 0.
        {"206 from before the bytes held", partialContent(500, 2000000), 1000, D::cancel, 1000, 1000, true,
         notContinued},
        {"206 from past the bytes held", partialContent(1500, 2000000), 1000, D::cancel, 1000, 1000, true,
         notContinued},
        {"206 without a Content-Range", {true, 206}, 1000, D::cancel, 1000, 1000, true, notContinued},
        {"206 with a Content-Range that cannot be read", rangeField("bytes 1000-/2000000"), 1000, D::cancel, 1000,
         1000, true, notContinued},
        {"206 whose range ends past its total", rangeField("bytes 1000-2000000/2000000"), 1000, D::cancel, 1000,
         1000, true, notContinued},
        {"206 with an unknown total", rangeField("bytes 1000-1999999/*"), 1000, D::allow, 1000, 1000, false, allowed},
        {"200 fresh", {true, 200}, 0, D::allow, 0, 0, false, allowed},
        {"200 to a range", {true, 200}, 1000, D::allow, 0, 0, false, allowed},
        {"416", {true, 416, {{"Content-Range", "bytes */2000000"}}}, 1000, D::cancel, 1000, 1000, true,
         "cancelled: the server has no bytes from there on, so the part file is thrown away"},
        {"416 without a Content-Range", {true, 416}, 1000, D::cancel, 1000, 1000, true,
         "cancelled: the server has no bytes from there on, so the part file is thrown away"},
        // The server says the image ends at the bytes held: nothing to throw away, nothing to fetch.
        {"416 whose total is the bytes held", {true, 416, {{"Content-Range", "bytes */1000"}}}, 1000, D::cancel, 1000,
         1000, false, "cancelled: the server says the image ends at the bytes held"},
        // Not the image: the part file stays as it is, and the same range is asked for again.
        {"a sign-in page to a range", {true, 200, {{"Content-Type", "text/html"}}}, 1000, D::cancel, 1000, 1000, false,
         "cancelled: a page (Content-Type text/html), not the image"},
        {"200 of another length to a range", {true, 200, {{"Content-Length", "5120"}}}, 1000, D::cancel, 1000, 1000,
         false,
         "cancelled: a whole body of Content-Length 5120 in answer to a range, not the 2000000 bytes of the image"},
        {"206 compressed", {true, 206, {{"Content-Range", "bytes 1000-1999999/2000000"}, {"Content-Encoding", "gzip"}}},
         1000, D::cancel, 1000, 1000, true,
         "cancelled: a compressed range (Content-Encoding), whose offsets are not the image's"},
        {"404", {true, 404}, 1000, D::cancel, 1000, 1000, false, refused},
        {"500", {true, 500}, 1000, D::cancel, 1000, 1000, false, refused},
        {"not HTTP", {false, 200}, 1000, D::cancel, 1000, 1000, false, "cancelled: not an HTTP reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(part(), std::string(static_cast<std::size_t>(c.offset), 'x'));
        in().startDownload();
        ASSERT_EQ(in().startOffset, c.offset);
        FakeTask task;
        EXPECT_EQ(net().didReceiveResponse(task, c.response), c.disposition);
        EXPECT_EQ(in().received, c.receivedAfter);
        EXPECT_EQ(fs::file_size(part()), c.partSizeAfter);
        EXPECT_EQ(in().discardPart, c.discard);
        in().discardPart = false;
        net().didCompleteWithError(task, "cancelled");
        EXPECT_EQ(lastEnding(),
                  "image ended with " + std::to_string(c.receivedAfter) + " of 2000000 bytes held: " + c.logged);
        platform.main.advance(4);  // the retry starts a task of its own; let it be
        fs::remove(part());
    }
}

// Appended at the end of the bytes held, a body from another start would give a part file of the
// right length and the wrong bytes.
TEST_F(DownloadTest, A206FromAnotherStartIsNeverWrittenAndTheDownloadStartsOverFromZero) {
    writeFile(part(), image.substr(0, 5000));
    in().startDownload();
    // The body begins at byte 3000 while 5000 bytes are held, so the head is refused and the part
    // file stays as it was.
    transfer(206, image.substr(3000));
    EXPECT_EQ(readFile(part()), image.substr(0, 5000));
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "The connection dropped. Waiting to continue…");
    platform.main.advance(4);
    EXPECT_TRUE(lastRequest().headers.empty());
    // The old bytes are dropped when the next attempt starts and not when the head is refused, as
    // the check before the wait shows.
    EXPECT_EQ(fs::file_size(part()), 0u);
    transfer(200, image);
    EXPECT_EQ(readFile(part()), image);

    // From byte 0, the body takes the part file over within the same request.
    fs::remove(part());
    writeFile(part(), image.substr(0, 5000));
    in().startDownload();
    // A body of the full length makes a head that starts at byte 0, which is allowed although the
    // request asked for byte 5000 onwards.
    transfer(206, image);
    EXPECT_EQ(readFile(part()), image);
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Checking the download…");
}

// A "size" larger than the image: the server itself says the image is complete, short of "size".
enum class ShortHead { contentLength, rangeToItsTotal, notSatisfiableAtTheBytesHeld, wholeAgainWithoutALength };

struct ShortCase {
    const char* name;
    // Selects the bytes held at the start and the first reply; the second reply is the same for
    // all cases.
    ShortHead head;
};

// googletest calls this to print the parameter, which would otherwise appear as raw bytes.
void PrintTo(const ShortCase& c, std::ostream* out) { *out << c.name; }

class ShortImage : public DownloadTest, public ::testing::WithParamInterface<ShortCase> {};

// Fetched once more, it is the same, and the run ends instead of fetching it for ever.
TEST_P(ShortImage, ArrivedDamagedIsFetchedOnceMoreThenEndsTheRun) {
    const std::int64_t length = in().fileTotal - 1;
    const std::string served = image.substr(0, static_cast<std::size_t>(length));
    const platform::Response sized{true, 200, {{"Content-Length", std::to_string(length)}}};
    std::size_t held = 0;
    platform::Response head = sized;
    std::string body = served;
    switch (GetParam().head) {
    case ShortHead::contentLength:
        break;
    case ShortHead::rangeToItsTotal:
        held = 1000;
        head = partialContent(1000, length);
        body = served.substr(held);
        break;
    case ShortHead::notSatisfiableAtTheBytesHeld:
        held = served.size();
        head = {true, 416, {{"Content-Range", "bytes */" + std::to_string(length)}}};
        body = "range not satisfiable page";
        break;
    case ShortHead::wholeAgainWithoutALength:
        held = served.size();
        head = {true, 200};
        break;
    }
    if (held > 0) writeFile(part(), served.substr(0, held));
    in().startDownload();
    transfer(head, body);
    platform.main.runUntilIdle();
    // Which field of which reply said the image ends there, for support.
    const std::map<ShortHead, std::string> said = {
        {ShortHead::contentLength, "the Content-Length"},
        {ShortHead::rangeToItsTotal, "the Content-Length"},
        {ShortHead::notSatisfiableAtTheBytesHeld, "a 416's Content-Range"},
        {ShortHead::wholeAgainWithoutALength, "a whole body without a length, again for a range from the bytes held,"},
    };
    // A range of a shorter file cannot continue this one: the whole image is asked for instead.
    if (GetParam().head == ShortHead::rangeToItsTotal) {
        EXPECT_EQ(status(), "The connection dropped. Waiting to continue…");
        platform.main.advance(4);
        EXPECT_TRUE(lastRequest().headers.empty());
        transfer(sized, served);
        platform.main.runUntilIdle();
    }
    EXPECT_EQ(status(), "The download arrived damaged. Starting it again…");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_TRUE(in().hashRetried);
    EXPECT_TRUE(testing_support::holdsInOrder(
        testing_support::runLogLines(workDir() / "install.log"),
        {"image damaged: " + said.at(GetParam().head) +
         " ends the image at 1999999 bytes, short of \"size\" 2000000"}));

    const std::size_t asked = session().requests.size();
    platform.main.advance(2);
    ASSERT_EQ(session().requests.size(), asked + 1);
    EXPECT_TRUE(lastRequest().headers.empty());
    transfer(sized, served);
    platform.main.advance(10);
    EXPECT_EQ(status(), "The download arrived damaged twice. Try again later.");
    EXPECT_EQ(session().requests.size(), asked + 1);
    EXPECT_FALSE(fs::exists(part()));
}

INSTANTIATE_TEST_SUITE_P(
    Download, ShortImage,
    ::testing::Values(ShortCase{"AWholeBodyWhoseContentLengthIsShortOfSize", ShortHead::contentLength},
                      ShortCase{"TheRestUpToAContentRangeTotalShortOfSize", ShortHead::rangeToItsTotal},
                      ShortCase{"A416WhoseTotalIsTheBytesHeld", ShortHead::notSatisfiableAtTheBytesHeld},
                      // Sent again whole, with no length, in answer to a range: the same bytes once more.
                      ShortCase{"AWholeBodyWithoutALengthStoppingAgainAtTheBytesHeld",
                                ShortHead::wholeAgainWithoutALength}),
    [](const ::testing::TestParamInfo<ShortCase>& param) { return std::string(param.param.name); });

// Support sees where the bytes really came from and through what, and never a credential or a signed
// address's secret.
TEST_F(DownloadTest, TheLogNamesTheProxyTheRedirectsAndWhoAnsweredWithoutSecrets) {
    platform.httpLayer.proxy = "http://alice:s3cret@proxy.example:3128";
    in().startDownload();
    platform::Response head{true, 200,
                            {{"Content-Length", "2000000"}, {"Content-Type", "application/octet-stream"}},
                            "https://mirror.example:8443/d/Tavrino-2.0.dmg?sig=s3cret"};
    head.redirects = {"https://cdn.example/Tavrino-2.0.dmg?token=s3cret#x",
                      "https://mirror.example:8443/d/Tavrino-2.0.dmg?sig=s3cret"};
    transfer(head, image);
    const std::string log = readFile(workDir() / "install.log");
    EXPECT_TRUE(testing_support::holdsInOrder(
        testing_support::runLogLines(workDir() / "install.log"),
        {"image request https://downloads.test/downloads/Tavrino-2.0.dmg, no Range, through proxy "
         "http://proxy.example:3128",
         "image redirect to https://cdn.example/Tavrino-2.0.dmg",
         "image redirect to https://mirror.example:8443/d/Tavrino-2.0.dmg",
         "image reply 200 from https://mirror.example:8443, Content-Length 2000000, no Content-Range, Content-Type "
         "application/octet-stream",
         "image ended with 2000000 of 2000000 bytes held: complete"}));
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// A page sent in place of the image (a proxy's sign-in page, a CDN's error page) costs nothing of
// the download and is never taken for a damaged one.
TEST_F(DownloadTest, APageInPlaceOfTheImageKeepsThePartFileAndAsksForTheSameRangeAgain) {
    writeFile(part(), image.substr(0, 45000));
    in().startDownload();
    const platform::Response page{true, 200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "2000000"}}};
    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE(time);
        transfer(page, "<html>Sign in to continue</html>");
        EXPECT_EQ(readFile(part()), image.substr(0, 45000));
        platform.main.runUntilIdle();
        EXPECT_EQ(status(), "The connection dropped. Waiting to continue…");
        EXPECT_EQ(detail(), "0 MB of 2 MB is safe. Nothing is lost.");
        EXPECT_EQ(platform.main.nextDelay(), 4);
        platform.main.advance(4);
        EXPECT_EQ(headerValue(lastRequest(), "Range"), "bytes=45000-");
    }
    EXPECT_FALSE(in().hashRetried);
    transfer(206, image.substr(45000));
    EXPECT_EQ(readFile(part()), image);
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Checking the download…");
}

// A range counted in compressed bytes, or of another file, cannot continue the part file.
TEST_F(DownloadTest, ARangeThatCannotContinueThePartFileStartsItOverFromZero) {
    const std::vector<std::pair<std::string, platform::Response>> heads = {
        {"compressed", {true, 206, {{"Content-Range", "bytes 5000-1999999/2000000"}, {"Content-Encoding", "gzip"}}}},
        {"of another total", partialContent(5000, 1999999)},
        {"shorter than its range", {true, 206, {{"Content-Range", "bytes 5000-1999999/2000000"}, {"Content-Length", "1024"}}}},
    };
    for (const auto& [name, head] : heads) {
        SCOPED_TRACE(name);
        writeFile(part(), image.substr(0, 5000));
        in().startDownload();
        transfer(head, image.substr(5000, 1024));
        EXPECT_EQ(readFile(part()), image.substr(0, 5000)) << "nothing of the body is written";
        platform.main.advance(4);
        EXPECT_TRUE(lastRequest().headers.empty());
        EXPECT_EQ(fs::file_size(part()), 0u);
        transfer(200, image);
        EXPECT_EQ(readFile(part()), image);
        platform.main.runUntilIdle();
        fs::remove(part());
    }
}

// Thousands of installers behind one busy server: each waits as long as it is asked, within bounds.
TEST_F(DownloadTest, ABusyServerIsAskedAgainOnlyAfterTheTimeItGives) {
    struct Case {
        const char* name;
        platform::Response head;
        double delay;
    };
    const auto busy = [](int status, const std::string& after) {
        return platform::Response{true, status, {{"Retry-After", after}}};
    };
    const std::vector<Case> cases = {
        {"503 for a minute", busy(503, "60"), 60},
        {"429 for an hour, at most ten minutes", busy(429, "3600"), 600},
        {"503 for a second, never sooner than usual", busy(503, "1"), 4},
        {"503 without a time", {true, 503}, 4},
        {"500 with a time it does not give", busy(500, "60"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(part(), image.substr(0, 4242));
        in().startDownload();
        const std::size_t asked = session().requests.size();
        transfer(c.head, "busy");
        platform.main.runUntilIdle();
        EXPECT_EQ(status(), "The connection dropped. Waiting to continue…");
        EXPECT_EQ(platform.main.nextDelay(), c.delay);
        platform.main.advance(c.delay - 0.1);
        EXPECT_EQ(session().requests.size(), asked);
        platform.main.advance(0.1);
        ASSERT_EQ(session().requests.size(), asked + 1);
        EXPECT_EQ(headerValue(lastRequest(), "Range"), "bytes=4242-");
        EXPECT_EQ(fs::file_size(part()), 4242u);
        transfer(206, image.substr(4242));
        EXPECT_EQ(readFile(part()), image);
        platform.main.runUntilIdle();
        fs::remove(part());
    }
}

TEST_F(DownloadTest, AServerThatIgnoresTheRangeRestartsThePartFile) {
    // The bytes held are not those of the image, so any that were left after the 200 would show in
    // the comparison.
    writeFile(part(), std::string(5000, 'x'));
    in().startDownload();
    transfer(200, image);
    EXPECT_EQ(readFile(part()), image);
    EXPECT_EQ(in().received, in().fileTotal);
}

TEST_F(DownloadTest, ADroppedConnectionResumesFourSecondsLaterFromTheLastByte) {
    in().startDownload();
    FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    // Only 12400 bytes arrive, too few for the text to show more than 0 MB, yet the next range
    // must continue exactly after them.
    net().didReceiveData(task, image.data(), 12400);
    net().didCompleteWithError(task, "connection reset");
    EXPECT_EQ(in().handle, nullptr);
    EXPECT_EQ(lastEnding(), "image ended with 12400 of 2000000 bytes held: dropped: connection reset");
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "The connection dropped. Waiting to continue…");
    EXPECT_EQ(detail(), "0 MB of 2 MB is safe. Nothing is lost.");

    // Stops just short of the 4 seconds to show that the retry does not come early; the next step
    // of 0.1 completes them.
    platform.main.advance(3.9);
    EXPECT_EQ(session().requests.size(), 1u);
    platform.main.advance(0.1);
    ASSERT_EQ(session().requests.size(), 2u);
    EXPECT_EQ(headerValue(lastRequest(), "Range"), "bytes=12400-");
    EXPECT_EQ(status(), "Continuing the download of Tavrino 2.0…");
    transfer(206, image.substr(12400));
    EXPECT_EQ(readFile(part()), image);
}

TEST_F(DownloadTest, A416LeadsToAFreshDownloadFromZero) {
    writeFile(part(), image.substr(0, 777));
    in().startDownload();
    // This head has no Content-Range and so no total to compare with the 777 bytes held; the part
    // file is marked to be thrown away.
    transfer(416, "range not satisfiable page");
    EXPECT_EQ(fs::file_size(part()), 777u) << "the refused head's body never reaches the part file";
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "The connection dropped. Waiting to continue…");
    platform.main.advance(4);
    EXPECT_TRUE(lastRequest().headers.empty());
    EXPECT_EQ(fs::file_size(part()), 0u);
}

TEST_F(DownloadTest, OtherRefusalsAreRetriedWithTheSameRange) {
    writeFile(part(), image.substr(0, 4242));
    in().startDownload();
    // These replies say nothing about the bytes held, so each retry keeps all 4242 and asks for
    // the same range. The loop also shows that repeated refusals do not end the run.
    for (int status : {404, 500, 503}) {
        SCOPED_TRACE(status);
        transfer(status, "error page");
        platform.main.advance(4);
        EXPECT_EQ(headerValue(lastRequest(), "Range"), "bytes=4242-");
        EXPECT_EQ(fs::file_size(part()), 4242u);
    }
}

TEST_F(DownloadTest, AnErrorAfterTheLastByteStillGoesToVerification) {
    in().startDownload();
    FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    net().didReceiveData(task, image.data(), image.size());
    // All 2000000 bytes are held, and the count decides, not the error: fetching again would gain
    // nothing.
    net().didCompleteWithError(task, "the connection broke after the last byte");
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "Checking the download…");
    EXPECT_EQ(detail(), "");
}

TEST_F(DownloadTest, EndingShortWithoutAnErrorIsADroppedConnection) {
    in().startDownload();
    FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    net().didReceiveData(task, image.data(), 100);
    // No error is reported, but 100 bytes are fewer than 2000000, so the end alone must not be
    // taken for success.
    net().didCompleteWithError(task, std::nullopt);
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "The connection dropped. Waiting to continue…");
    EXPECT_EQ(platform.main.nextDelay(), 4);
}

// "size" bytes are the image; one byte more is already more than it.
TEST_F(DownloadTest, OnlyABytePastSizeEndsTheTransfer) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        in().startDownload();
        FakeTask task;
        net().didReceiveResponse(task, {true, 200});
        const std::string body = image + std::string(extra, 'y');
        net().didReceiveData(task, body.data(), body.size() - 1);
        net().didReceiveData(task, body.data() + body.size() - 1, 1);
        EXPECT_EQ(task.cancels, static_cast<int>(extra));
        net().didCompleteWithError(task, std::nullopt);
        platform.main.runUntilIdle();
        EXPECT_EQ(status(), "Checking the download…");
        fs::remove(part());
    }
}

TEST_F(DownloadTest, MoreBytesThanAnnouncedCancelAtOnceAndCountAsComplete) {
    in().startDownload();
    FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    const std::string body = image + std::string(100000, 'y');
    std::size_t at = 0;
    // Six pieces make 1800000 bytes, still below the size. The seventh brings 2100000 and is
    // written whole before the cancel, which ends this loop.
    while (at < body.size() && task.cancels == 0) {
        const std::size_t piece = std::min<std::size_t>(300000, body.size() - at);
        net().didReceiveData(task, body.data() + at, piece);
        at += piece;
    }
    EXPECT_EQ(task.cancels, 1);
    EXPECT_EQ(in().received, 2100000) << "the piece that crossed the line is counted";
    EXPECT_EQ(fs::file_size(part()), 2100000u);
    net().didCompleteWithError(task, "cancelled");
    EXPECT_EQ(lastEnding(),
              "image ended with 2100000 of 2000000 bytes held: cancelled: more bytes than the manifest's size");
    platform.main.runUntilIdle();
    // The cancel was the installer's own and the size is reached, so the error that follows leads
    // to the check and not to a retry.
    EXPECT_EQ(status(), "Checking the download…");
}

// The transfer's events and install check where they run: called from anywhere else, they end the
// process with a message, so that a call from the wrong thread shows in a test instead of racing.
TEST_F(DownloadTest, EventsAndInstallCalledOffTheirQueuesEndTheProcess) {
    // In this style the child process runs the test again from its beginning up to the call that
    // must end it, which is sturdier than a bare fork when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    in().startDownload();
    FakeTask task;
    // These calls go to the installer directly, from the test's own thread, while net() is used
    // wherever a call is meant to succeed.
    EXPECT_DEATH(in().didReceiveResponse(task, {true, 200}), "didReceiveResponse must run on its operation queue");
    EXPECT_DEATH(in().didReceiveData(task, image.data(), 100), "didReceiveData must run on its operation queue");
    EXPECT_DEATH(in().didCompleteWithError(task, std::nullopt), "didCompleteWithError must run on its operation queue");
    EXPECT_DEATH(in().install(), "install must run on the user-initiated queue");
    // The same call passes through net(). The ones before it ran in child processes, so this is
    // the first head that the installer in this process gets.
    EXPECT_EQ(net().didReceiveResponse(task, {true, 200}), platform::ResponseDisposition::allow);
}

TEST_F(DownloadTest, ACompletionAfterTheRunEndedOnlyClosesThePartFile) {
    in().startDownload();
    FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    net().didReceiveData(task, image.data(), 5000);
    // The run ends with the transfer still open; the completion comes later, as the session would
    // deliver it, and still has to close the file.
    in().applicationWillTerminate();
    EXPECT_EQ(session().invalidations, 1);
    net().didCompleteWithError(task, "cancelled");
    EXPECT_EQ(in().handle, nullptr);
    EXPECT_EQ(readFile(part()), image.substr(0, 5000));
    EXPECT_EQ(lastEnding(), "image ended with 5000 of 2000000 bytes held: cancelled: the run ended");
    // Well past the 4 seconds of a retry, and the count of requests has not moved.
    platform.main.advance(10);
    EXPECT_EQ(session().requests.size(), 1u);
}

TEST_F(DownloadTest, TheNextRunResumesWhatATerminatedRunWrote) {
    in().startDownload();
    FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    net().didReceiveData(task, image.data(), 65536);
    net().didReceiveData(task, image.data() + 65536, 1000);
    in().applicationWillTerminate();
    net().didCompleteWithError(task, "cancelled");

    // A second installer on the same platform knows nothing of the first but what is on disk. The
    // two pieces of 65536 and 1000 bytes make 66536, where its range starts.
    Installer next(platform);
    next.applicationDidFinishLaunching();
    next.version = "2.0";
    next.fileName = "Tavrino-2.0.dmg";
    next.fileTotal = in().fileTotal;
    next.startDownload();
    EXPECT_EQ(headerValue(session().requests.back(), "Range"), "bytes=66536-");
}

// On a small disk of the test's own, an ext4 file system on a loop device, mounted in a mount
// namespace of this process: the part file takes the space of the bytes it holds and no more,
// before, during and after a quit, whatever "size" says. Space set aside for the whole image would
// be gone from the disk for the whole run and for as long as a quit run's part file stays, and ext4
// keeps what it could set aside of a size larger than the disk.
struct SpaceCase {
    const char* name;
    // The expected size given to the installer; the bytes actually sent are the same in both
    // cases.
    std::int64_t fileTotal;
};

void PrintTo(const SpaceCase& c, std::ostream* out) { *out << c.name; }

class PartFileSpace : public DownloadTest, public ::testing::WithParamInterface<SpaceCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
        const fs::path disk = platform.root / "disk.img";
        writeFile(disk, "");
        // Gives the file a length of 32 MiB (33554432 bytes) without writing them.
        ASSERT_EQ(::truncate(disk.c_str(), 32 << 20), 0);
        // With -m 0 no blocks are reserved for root, and the block size of 4096 is the one that
        // blocks() rounds to. -F lets mkfs work on an ordinary file.
        ASSERT_EQ(std::system(("/sbin/mkfs.ext4 -q -F -m 0 -b 4096 " + disk.string()).c_str()), 0);
        // The namespace comes first and is then made private at every mount. Without the second
        // step a mount made here could spread to the rest of the system, and in the other order
        // the change would touch the system's own mounts.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        // mount(8) sets up the loop device, and frees it again when the file system is unmounted.
        ASSERT_EQ(std::system(("/bin/mount -o loop " + disk.string() + " " + workDir().string()).c_str()), 0);
        // Set only after the mount has succeeded, because TearDown also runs when an assertion in
        // SetUp has failed.
        mounted = true;
    }
    void TearDown() override {
        // Detaches the file system even while files on it are open, where a plain unmount would be
        // refused as busy.
        if (mounted) ::umount2(workDir().c_str(), MNT_DETACH);
    }

    std::int64_t freeBytes() {
        struct statvfs disk {};
        EXPECT_EQ(::statvfs(workDir().c_str(), &disk), 0);
        // f_bavail counts in units of f_frsize, so the product is in bytes.
        return static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
    }
    std::int64_t bytesHeldOnDisk() {
        struct stat part {};
        // The local variable hides the method of the same name, hence this->. st_blocks counts the
        // space allocated, in units of 512 bytes whatever the file system's block size, so space
        // set aside beyond the file's length would show here too.
        EXPECT_EQ(::stat(this->part().c_str(), &part), 0);
        return static_cast<std::int64_t>(part.st_blocks) * 512;
    }
    // In the file system's blocks of 4 KiB.
    static std::int64_t blocks(std::int64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

    bool mounted = false;
};

TEST_P(PartFileSpace, HoldsTheSpaceOfItsBytesAndNoMore) {
    in().fileTotal = GetParam().fileTotal;
    const std::int64_t before = freeBytes();
    in().startDownload();
    ASSERT_EQ(session().requests.size(), 1u);
    // An empty part file takes no data block, so the free space must be exactly what it was.
    EXPECT_EQ(freeBytes(), before) << "at the start";

    FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    // Sends 100000 bytes in both cases; the size of a terabyte is only claimed, never delivered.
    net().didReceiveData(task, image.data(), 100000);
    EXPECT_EQ(before - freeBytes(), blocks(100000)) << "during the download";

    in().applicationWillTerminate();
    net().didCompleteWithError(task, "cancelled");
    EXPECT_EQ(fs::file_size(part()), 100000u);
    // Measured on the file and on the disk: the first would miss space lost elsewhere, the second
    // does not say which file holds it.
    EXPECT_EQ(bytesHeldOnDisk(), blocks(100000)) << "after a quit";
    EXPECT_EQ(before - freeBytes(), blocks(100000)) << "after a quit";
}

INSTANTIATE_TEST_SUITE_P(Download, PartFileSpace,
                         ::testing::Values(SpaceCase{"AnImageTheDiskCanHold", 2000000},
                                           SpaceCase{"ASizeFarBeyondTheDisk", 1000000000000}),
                         [](const ::testing::TestParamInfo<SpaceCase>& param) { return std::string(param.param.name); });

// A full disk will not clear up by retrying: the run ends, keeping every byte that landed.
TEST_F(DownloadTest, AFullDiskEndsTheRunAndKeepsWhatWasWritten) {
    in().startDownload();
    FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    net().didReceiveData(task, image.data(), 65536);
    net().didReceiveData(task, image.data() + 65536, 65536);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(task.cancels, 1);
    EXPECT_EQ(in().received, 100000);
    EXPECT_TRUE(in().finished);
    net().didCompleteWithError(task, "cancelled");
    EXPECT_EQ(readFile(part()), image.substr(0, 100000));
    // The system's own reason stands beside the sentence.
    EXPECT_EQ(lastEnding(),
              "image ended with 100000 of 2000000 bytes held: cancelled: the disk refused the bytes: File too large");
    EXPECT_TRUE(testing_support::holdsInOrder(
        testing_support::runLogLines(workDir() / "install.log"),
        {"failure \"Could not write to your disk. Check that it has free space.\" (writing the part file: File too "
         "large)"}));
    platform.main.advance(10);
    EXPECT_EQ(status(), "Could not write to your disk. Check that it has free space.");
    EXPECT_EQ(session().requests.size(), 1u);
    EXPECT_EQ(platform.background.pendingCount(), 0u);
}
