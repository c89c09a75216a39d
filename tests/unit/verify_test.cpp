/*
 * Drives an installer through a simulated download and checks what happens once the last byte is
 * in: the part file's SHA-256 text is compared with the expected one, and the run goes on to
 * install, downloads again or ends. The tests play the network by calling the delegate methods by
 * hand, then run the main queue and the background queue themselves. Hashing waits on the
 * background queue until it is drained, so a test can look at the state before and after it. The
 * expected digests are computed here straight from the bytes in memory, apart from the code under
 * test.
 */
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>

#include "tests/unit/harness.h"
#include "verify/digest.h"

namespace fs = std::filesystem;
using testing_support::writeFile;

namespace {

// Gives 64 lower-case hex digits, the form in which the installer's expected digest is set.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string text;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (unsigned char byte : digest) {
        // The 02 keeps a leading zero: byte 10 becomes "0a", not "a", so the text keeps its
        // length.
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

// Test content that depends on position. The cast keeps the low eight bits, and i * 31 alone would
// repeat every 256 bytes; the shifted term adds one for each 2048 bytes. Byte 0 is 0, while byte
// 2048 is 63488 + 1, which is 1 after the cast. A block of 2048 bytes that is skipped or read
// twice therefore shifts what follows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 11));
    return bytes;
}

}  // namespace

TEST(FileDigest, CoversEveryByteOnceWhateverTheSize) {
    testing_support::TempDir dir;
    // The sizes sit on and beside whole multiples of 1048576: nothing, one byte, one below,
    // exactly one, exactly two, and two plus one. A reader working in blocks has to get the short
    // last block and the missing last block right.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1048575}, std::size_t{1048576},
                             std::size_t{2097152}, std::size_t{2097153}}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size);
        writeFile(dir / "f", bytes);
        EXPECT_EQ(fileDigest(dir / "f"), sha256Hex(bytes));
    }
    // A file that is not there still yields a digest text, not an exception or an empty result.
    EXPECT_EQ(fileDigest(dir / "missing"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Sets the version, name, size and digest by hand, as if they were already known, so a test can go
// straight to the download. The name and size have to agree with image and part, since the
// installer derives its part path and its idea of completeness from them.
class VerifyTest : public InstallerTest {
protected:
    VerifyTest() {
        image = pattern(1500000);
        in().version = "2.0";
        in().fileName = "Tavrino-2.0.dmg";
        in().fileTotal = static_cast<std::int64_t>(image.size());
        in().fileHash = sha256Hex(image);
        part = workDir() / "Tavrino-2.0.dmg.part";
        // Uses up the main-queue work left from the launch, so that later counts and statuses come
        // from the test's own steps.
        platform.main.runUntilIdle();
    }
    // The whole image arrives in one piece of one task.
    void download(const std::string& body) {
        // Ends with the main queue idle but leaves the background queue alone: the hashing is then
        // pending, not done, and the caller decides when to drain it.
        in().startDownload();
        testing_support::FakeTask task;
        net().didReceiveResponse(task, {true, 200});
        net().didReceiveData(task, body.data(), body.size());
        net().didCompleteWithError(task, std::nullopt);
        platform.main.runUntilIdle();
    }

    std::string image;
    fs::path part;
};

TEST_F(VerifyTest, AMatchHandsOverToInstallOnTheHashingQueue) {
    download(image);
    EXPECT_EQ(status(), "Checking the download…");
    EXPECT_TRUE(bar().indeterminate);
    EXPECT_TRUE(bar().animating);
    // Exactly one piece of background work is waiting here, which proves that the main thread did
    // not hash the file itself.
    ASSERT_EQ(platform.background.pendingCount(), 1u);
    platform.background.drain();  // hashing, then install on the same queue
    platform.main.runUntilIdle();
    EXPECT_FALSE(in().hashRetried);
    // The second label is the status line, and its history keeps past texts. Looking at the entry
    // right after the checking line catches a status that was shown only briefly.
    const auto& shown = window().labels[1]->history;
    const auto checking = std::find(shown.begin(), shown.end(), "Checking the download…");
    ASSERT_NE(checking, shown.end());
    ASSERT_NE(checking + 1, shown.end());
    EXPECT_EQ(*(checking + 1), "Installing Tavrino…") << "the next status is the installation's";
}

TEST_F(VerifyTest, DamagedOnceDownloadsAgainFromZeroTwoSecondsLater) {
    std::string damaged = image;
    // Flips one bit and leaves the length at 1500000, so the size looks right and only the digest
    // can tell.
    damaged[777777] ^= 1;
    download(damaged);
    platform.background.drain();
    // The part file is gone and the flag is set before the main queue runs again, so both belong
    // to the background step; only the message waits for the main queue.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(in().hashRetried);
    platform.main.runUntilIdle();
    EXPECT_EQ(status(), "The download arrived damaged. Starting it again…");
    EXPECT_EQ(detail(), "") << "the checking line cleared it and this line passes none";

    // Counted before the clock moves. At 1.9 seconds the count must be unchanged, and the further
    // 0.1 completes the two-second wait.
    const auto requests = session().requests.size();
    platform.main.advance(1.9);
    EXPECT_EQ(session().requests.size(), requests);
    platform.main.advance(0.1);
    ASSERT_EQ(session().requests.size(), requests + 1);
    // No headers means no range is asked for: the second download starts at byte zero instead of
    // resuming.
    EXPECT_TRUE(session().requests.back().headers.empty());
    EXPECT_EQ(status(), "Downloading Tavrino 2.0…");
}

TEST_F(VerifyTest, DamagedTwiceEndsTheRun) {
    std::string damaged = image;
    damaged[0] ^= 1;
    download(damaged);
    platform.background.drain();
    // Lets the two-second wait pass, so the installer has already sent its second request. The
    // reply is therefore fed in by hand below; download() would start another one.
    platform.main.advance(2);
    const auto requests = session().requests.size();
    testing_support::FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    net().didReceiveData(task, damaged.data(), damaged.size());
    net().didCompleteWithError(task, std::nullopt);
    platform.main.runUntilIdle();
    platform.background.drain();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(in().finished);
    // Far longer than the two-second wait, so a third download that had been scheduled would show
    // up in the request count.
    platform.main.advance(10);
    EXPECT_EQ(status(), "The download arrived damaged twice. Try again later.");
    EXPECT_EQ(session().requests.size(), requests) << "no third download";
}

TEST_F(VerifyTest, TheDigestComparisonIsExact) {
    // The manifest stores digests in lower case; the comparison itself is exact.
    std::string upper = in().fileHash;
    // The cast to unsigned char is needed because toupper has no defined result for negative
    // values. Digits stay as they are; only a to f change.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    in().fileHash = upper;
    // The bytes are undamaged, so the retry can come only from the difference in letter case.
    download(image);
    platform.background.drain();
    EXPECT_TRUE(in().hashRetried) << "an upper-case text is not the lower-case digest";
}

TEST_F(VerifyTest, NothingHappensOnceTheRunHasEnded) {
    // The part file is complete and matches its digest, so the finished flag is the one thing left
    // that can stop verify() from queueing work.
    writeFile(part, image);
    in().partURL = part;
    in().finished = true;
    in().verify();
    EXPECT_EQ(platform.background.pendingCount(), 0u);
    EXPECT_EQ(platform.main.runUntilIdle(), 0);
}

// Transfers from the first request to the check's outcome. The part file is hashed while it is
// written; whatever the transfers did to it, the check decides on its content as it is, with the
// outcome a check that reads the whole file afterwards gives.
namespace {

constexpr std::size_t MiB = 1048576;

// Built on the first call and shared after that, so the cases and the expected digest rest on the
// same bytes. The 123 extra bytes make the last block a short one.
const std::string& testImage() {
    static const std::string image = pattern(3 * MiB + 123);
    return image;
}

// One reply of the server: its status and body, the connection cut after `cut` body bytes.
struct Reply {
    int status;
    std::string body;
    std::size_t cut = std::string::npos;
};

enum class Outcome { installs, damagedTwice };

// An empty held text means that no part file is written before the start. The field retried is the
// value hashRetried must have at the end, which tells a first-time success from one that needed a
// second download.
struct TransferCase {
    std::string name;
    std::string held;  // the part file an earlier run left
    std::vector<Reply> replies;
    Outcome outcome;
    bool retried;
};

// GoogleTest finds this by its name and prints the case's name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

std::vector<TransferCase> transferCases() {
    const std::string& image = testImage();
    std::string damaged = image;
    // Byte 2097169, in the third MiB, differs by one bit; the length is unchanged.
    damaged[2 * MiB + 17] ^= 1;
    // The first two MiB with byte 1000 wrong. Cut to 1053576 bytes it is the held file which a 200
    // reply has to replace; in full it is the one which a 206 reply extends, so that the damage
    // survives until the check.
    std::string wrongStart = image.substr(0, 2 * MiB);
    wrongStart[1000] ^= 1;
    // Byte 1572871, in the middle of a MiB. The resumed reply carries the other 1572980 of the
    // 3145851 bytes.
    const std::size_t cut = 3 * MiB / 2 + 7;
    return {
        {"Clean", "", {{200, image}}, Outcome::installs, false},
        {"DroppedAndResumed", "", {{200, image, cut}, {206, image.substr(cut)}}, Outcome::installs, false},
        {"OkToARange", wrongStart.substr(0, MiB + 5000), {{200, image}}, Outcome::installs, false},
        {"RangeNotSatisfiableThenFresh", image.substr(0, MiB + 5000), {{416, "range page"}, {200, image}},
         Outcome::installs, false},
        {"DamagedOnceThenGood", "", {{200, damaged}, {200, image}}, Outcome::installs, true},
        {"DamagedTwice", "", {{200, damaged}, {200, damaged}}, Outcome::damagedTwice, true},
        {"ResumedFromAPartFileWrongInItsFirstMiB", wrongStart, {{206, image.substr(wrongStart.size())}, {200, image}},
         Outcome::installs, true},
    };
}

}  // namespace

// Runs one transfer case from its first request to its outcome. The held part file is written by
// the test body after this constructor and before serve(), because startDownload() has to find it.
class TransfersToTheCheck : public InstallerTest, public ::testing::WithParamInterface<TransferCase> {
protected:
    TransfersToTheCheck() {
        in().version = "2.0";
        in().fileName = "Tavrino-2.0.dmg";
        in().fileTotal = static_cast<std::int64_t>(testImage().size());
        in().fileHash = sha256Hex(testImage());
        platform.main.runUntilIdle();
    }

    // Answers each request in turn, letting every retry, check and re-download run in between.
    void serve(const std::vector<Reply>& replies) {
        in().startDownload();
        for (const Reply& reply : replies) {
            testing_support::FakeTask task;
            const auto total = static_cast<std::int64_t>(testImage().size());
            // A partial reply states where it starts, worked out from the end: a body of 1572980
            // bytes out of 3145851 starts at 1572871, just where the dropped transfer stopped.
            const platform::Response head =
                reply.status == 206
                    ? testing_support::partialContent(total - static_cast<std::int64_t>(reply.body.size()), total)
                    : platform::Response{true, reply.status};
            // A reply the installer does not allow delivers no body, as with a real session.
            if (net().didReceiveResponse(task, head) == platform::ResponseDisposition::allow) {
                // The default cut is the largest size_t, so min gives the whole body unless a case
                // sets a cut.
                const std::size_t end = std::min(reply.cut, reply.body.size());
                // Sends pieces of 64 KiB and stops once the installer cancels the task. A full
                // image takes 49 pieces, the last of 123 bytes.
                for (std::size_t at = 0; at < end && task.cancels == 0; at += 65536)
                    net().didReceiveData(task, reply.body.data() + at, std::min<std::size_t>(65536, end - at));
            }
            // A cut transfer also completes without an error, so the missing bytes are the only
            // sign that it is incomplete.
            net().didCompleteWithError(task, std::nullopt);
            platform.main.runUntilIdle();
            platform.background.drain();
            // Four seconds cover the two-second wait before a repeated download, so the next
            // request is out before the next reply is given.
            platform.main.advance(4);
        }
    }
};

TEST_P(TransfersToTheCheck, EndAsACheckOfTheWholeFileDecides) {
    const TransferCase& c = GetParam();
    // An empty text must leave no file at all, which is not the same as an empty part file.
    if (!c.held.empty()) writeFile(workDir() / "Tavrino-2.0.dmg.part", c.held);
    serve(c.replies);
    EXPECT_EQ(session().requests.size(), c.replies.size()) << "one request per reply, and no more";
    EXPECT_EQ(in().hashRetried, c.retried);
    const auto& shown = window().labels[1]->history;
    if (c.outcome == Outcome::damagedTwice) {
        EXPECT_EQ(status(), "The download arrived damaged twice. Try again later.");
        return;
    }
    // Searches from the end, because a retried case shows the checking line twice and only the
    // last one leads to the installation. In a reversed range the entry shown next is the one
    // before, hence checking - 1; the second assertion makes sure it exists.
    const auto checking = std::find(shown.rbegin(), shown.rend(), "Checking the download…");
    ASSERT_NE(checking, shown.rend());
    ASSERT_NE(checking, shown.rbegin());
    EXPECT_EQ(*(checking - 1), "Installing Tavrino…");
}

// The case names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Transfers, TransfersToTheCheck, ::testing::ValuesIn(transferCases()),
                         [](const ::testing::TestParamInfo<TransferCase>& test) { return test.param.name; });

// A part file changed on disk after its last byte arrived is read again: the check sees the change.
TEST_F(VerifyTest, APartFileChangedAfterTheDownloadIsCheckedAsItIsNow) {
    in().startDownload();
    testing_support::FakeTask task;
    net().didReceiveResponse(task, {true, 200});
    net().didReceiveData(task, image.data(), image.size());
    net().didCompleteWithError(task, std::nullopt);
    platform.main.runUntilIdle();
    {
        // Opening for both reading and writing keeps the content, where writing alone would
        // truncate it. One byte changes and the length does not. The inner block closes the file,
        // so the change is on disk before the background queue hashes it.
        std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1000);
        file.put(static_cast<char>(image[1000] ^ 1));
    }
    platform.background.drain();
    EXPECT_TRUE(in().hashRetried);
    EXPECT_FALSE(fs::exists(part));
}
