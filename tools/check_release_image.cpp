/*
 * Downloads one image that one or more builds name and compares the reply's head, length and
 * digest with the builds' manifest entries, adding its findings to the caller's report. The full
 * download comes first, because the digest of its second half is what a later ranged request for
 * that half is measured against. Only when a bundle check is wanted and the served bytes match a
 * build's hash is the saved file mounted, its bundle examined and the volume detached again. A
 * false result means that a signal came; a failed check is a line in the report and still returns
 * true.
 */
#include "tools/check_release_image.h"

#include <algorithm>
#include <sstream>

#include "install/bundle_check.h"
#include "install/run_tool.h"
#include "platform/url.h"

namespace check_release {
namespace {

namespace files = platform::files;

constexpr const char* bundleName = "Tavrino.app";

// The separator goes in only once the text holds something, so {"a", "b"} with ", " gives "a, b"
// and an empty list gives "".
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string processorsOf(const std::vector<Build>& builds) {
    std::vector<std::string> keys;
    for (const auto& build : builds) keys.push_back(build.processor);
    return joined(keys, " and ");
}

// The first line a tool wrote, for the report.
std::string firstLine(const std::string& output) {
    std::istringstream lines(output);
    // Blank lines are passed over, so "\n \nfailed" gives ": failed". The colon belongs to the
    // result, which lets callers append it straight after a status number, and output without a
    // readable line adds nothing.
    for (std::string line; std::getline(lines, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos) return ": " + line;
    return "";
}

// The image attached at a mount point of the check's own, detached when destroyed unless detach
// was called, so an early return or an interruption leaves nothing attached.
class AttachedImage {
public:
    AttachedImage(platform::Path hdiutil, platform::Path mountPoint)
        : hdiutil_(std::move(hdiutil)), mountPoint_(std::move(mountPoint)) {}
    // The result is dropped here. A caller that wants to report a failed detach has to call
    // detach() itself before the object goes.
    ~AttachedImage() { detach(); }
    // A copy would carry its own detached_ flag and detach the same mount point a second time.
    AttachedImage(const AttachedImage&) = delete;
    AttachedImage& operator=(const AttachedImage&) = delete;

    // The result of detaching; nothing when it was detached already. The mount point goes too,
    // unless something is still mounted there.
    std::optional<ToolResult> detach() {
        if (detached_) return std::nullopt;
        // Set before the tool runs, so a detach that fails is not tried again by the destructor.
        detached_ = true;
        auto result = runTool(hdiutil_.string(), detachArguments(mountPoint_));
        if (!files::isMountPoint(mountPoint_)) files::removeItem(mountPoint_);
        return result;
    }

private:
    const platform::Path hdiutil_;
    const platform::Path mountPoint_;
    bool detached_ = false;
};

// Mounts the image with the installer's command lines and checks the bundle on it as the
// installer does: a real folder at the top of the volume, signed for the team.
void checkBundle(const ImageCheck& check, const std::string& name, const platform::Path& image) {
    // check.bundle is dereferenced below without a test; checkImage calls this function only when
    // it is set.
    const platform::Path mountPoint = check.work / "mount";
    files::createDirectory(mountPoint);
    // Made before hdiutil attach runs, so the early return after a failed attach still goes
    // through the destructor, which also removes the mount folder created above.
    AttachedImage attached(check.bundle->tools / "hdiutil", mountPoint);
    const auto attach = runTool((check.bundle->tools / "hdiutil").string(), attachArguments(image, mountPoint));
    if (attach.status != 0) {
        check.report.add(Verdict::error, name,
                         "hdiutil attach ended with status " + std::to_string(attach.status) + firstLine(attach.output) +
                             "; the installer says \"The download could not be opened.\"");
        return;
    }
    const platform::Path bundle = mountPoint / bundleName;
    // The signature is looked at only for a real folder; a link or a missing bundle goes to the
    // other branch, and codesign is not run for it.
    if (isBundleFolder(bundle)) {
        check.report.add(Verdict::ok, name, std::string("the top of the volume holds the folder ") + bundleName);
        const auto verify =
            runTool((check.bundle->tools / "codesign").string(), verifyArguments(check.bundle->team, bundle));
        if (verify.status == 0)
            check.report.add(Verdict::ok, name,
                             std::string(bundleName) + " is signed as the installer requires, by team " +
                                 check.bundle->team);
        else
            check.report.add(Verdict::error, name,
                             "codesign refuses " + std::string(bundleName) + " for team " + check.bundle->team +
                                 " (status " + std::to_string(verify.status) + firstLine(verify.output) +
                                 "); the installer says \"The download could not be verified as the real Tavrino, so "
                                 "it was not installed.\"");
    } else {
        // What the maker sees of the volume in a file browser: its hidden entries are left out.
        std::vector<std::string> names;
        // A volume that cannot be listed is treated as an empty list, and the message then reads
        // "it holds: nothing".
        for (const auto& entry : files::contentsOfDirectory(mountPoint).value_or(std::vector<platform::Path>{}))
            if (!entry.filename().string().starts_with('.')) names.push_back(entry.filename().string());
        const bool link = files::kindOf(bundle) == files::ItemKind::symbolicLink;
        check.report.add(Verdict::error, name,
                         std::string("the top of the volume holds ") +
                             (link ? std::string(bundleName) + " as a link, not a real folder"
                                   : "no folder " + std::string(bundleName) + " (it holds: " +
                                         (names.empty() ? "nothing" : joined(names, ", ")) + ")") +
                             "; the installer says \"The download does not contain Tavrino.\"");
    }
    // Called by hand so that a failure reaches the report; the destructor then finds nothing left
    // to do. It has to follow the last use of the bundle's path, which lies on the volume.
    const auto detach = attached.detach();
    if (detach && detach->status != 0)
        check.report.add(Verdict::error, name,
                         "hdiutil detach ended with status " + std::to_string(detach->status) + firstLine(detach->output) +
                             "; " + mountPoint.string() + " may still be attached");
}

// The ranged request of a resumed download, from the middle of the image, judged as the installer
// judges it.
bool checkRange(const ImageCheck& check, const std::string& name, std::int64_t size, std::int64_t start,
                const std::string& tailDigest) {
    const std::string asked = "bytes=" + std::to_string(start) + "-";
    // No saveAs and no tailStart are given, so the body is hashed as it arrives and goes to no
    // file. The digest covers just the ranged body, which is what tailDigest is compared with.
    const auto ranged = fetchImage(check.http,
                                   {.directoryURL = check.directoryURL,
                                    .fileName = name,
                                    .rangeStart = start,
                                    .fileTotal = size,
                                    .expectedBytes = size - start,
                                    .deadline = check.deadline,
                                    .progressLabel = name + " from byte " + std::to_string(start)},
                                   check.interruption);
    if (!ranged) return false;
    // A reply without a head has no verdict either, since the delegate sets both together. This
    // return is what makes the dereference of the verdict below valid.
    if (!ranged->response) {
        check.report.add(Verdict::error, name, asked + " got no answer: " + ranged->error.value_or(""));
        return true;
    }
    const int status = ranged->response->statusCode;
    const std::string answered = asked + " answered " + std::to_string(status);
    const ReplyVerdict& verdict = *ranged->verdict;
    // The delegate lets the body through only for a continuation from `start` and cancels it at
    // the head otherwise. The cases that return therefore judge the head alone; only the break
    // leads on to the byte count and digest.
    switch (verdict.action) {
    case ReplyAction::continueDownload:
        // The verdict can be to continue while writing from another offset than the one asked for.
        // Such a reply is usable but does not resume anything, hence a warning.
        if (verdict.writeFrom == start) break;
        check.report.add(Verdict::warning, name,
                         answered + " with the whole image: every resumed download starts again from byte 0");
        return true;
    case ReplyAction::restartFromZero:
        check.report.add(Verdict::warning, name,
                         answered + ": " + verdict.reason + "; every resumed download starts again from byte 0");
        return true;
    case ReplyAction::refuseAndRetry:
        check.report.add(Verdict::error, name,
                         answered + retryAfterNote(*ranged->response) + ": the installer refuses it (" +
                             verdict.reason + ") and asks for the same bytes again and again: no resumed download "
                             "completes");
        return true;
    case ReplyAction::damaged:
        check.report.add(Verdict::error, name,
                         answered + ": " + verdict.reason +
                             "; the installer says \"The download arrived damaged twice. Try again later.\"");
        return true;
    }
    // The last position in Content-Range is inclusive. For size 1000 and start 500 the text is
    // "bytes 500-999/1000", which stands for 500 bytes.
    const std::string wanted = "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                               std::to_string(size);
    const auto range = platform::headerValue(*ranged->response, "Content-Range");
    // A missing header is an empty optional and compares unequal to the text, so it lands here
    // too. The overlong body is tested before the error because the delegate cancels the task
    // itself in that case, and an error from that cancellation would hide the real finding.
    if (range != wanted) {
        check.report.add(Verdict::error, name,
                         answered + " with " +
                             (range ? "Content-Range \"" + *range + "\"" : std::string("no Content-Range")) +
                             ", not \"" + wanted + "\"");
    } else if (ranged->longer) {
        check.report.add(Verdict::error, name,
                         answered + " with Content-Range \"" + wanted + "\", but with more than its " +
                             std::to_string(size - start) + " bytes; stopped after " + std::to_string(ranged->bytes));
    } else if (ranged->error) {
        check.report.add(Verdict::error, name,
                         answered + ", but the body ended after " + std::to_string(ranged->bytes) +
                             " bytes: " + *ranged->error);
    } else if (ranged->bytes != size - start || ranged->digest != tailDigest) {
        // A body can end without an error and still be short, so the count is compared as well as
        // the digest. tailDigest was taken from the full download starting at the same offset.
        check.report.add(Verdict::error, name,
                         answered + " with Content-Range \"" + wanted + "\", but with " +
                             std::to_string(ranged->bytes) +
                             " bytes that are not the whole image's from there on: resumed downloads are damaged");
    } else {
        check.report.add(Verdict::ok, name, answered + " with Content-Range \"" + wanted +
                                                "\" and the same bytes as the whole image");
    }
    // True whatever was found: only an interrupted wait gives false, and checkImage stops on that
    // alone.
    return true;
}

}  // namespace

bool checkImage(const ImageCheck& check, const std::vector<Build>& builds) {
    // builds must not be empty: front() here and the dereferenced maximum below read an entry
    // without a test.
    const std::string& name = builds.front().entry.fileName;
    const std::int64_t size = builds.front().entry.fileTotal;
    // Rounded down, so a size of 1001 gives 500. The same value starts the tail digest of the full
    // download and the ranged request; if the two differed, their digests would cover different
    // bytes.
    const std::int64_t middle = size / 2;
    // Set exactly when a bundle check is wanted; without one there is nothing to mount and the
    // body is only hashed.
    const std::optional<platform::Path> saveAs =
        check.bundle ? std::optional<platform::Path>(check.work / name) : std::nullopt;
    // Builds may share the name but give different sizes. With 1000 and 1200 the download may run
    // to 1200 bytes, so the larger claim can still be confirmed; stopping at the first build's
    // size could cut off a correct image.
    const std::int64_t largest =
        std::max_element(builds.begin(), builds.end(), [](const Build& a, const Build& b) {
            return a.entry.fileTotal < b.entry.fileTotal;
        })->entry.fileTotal;

    const auto whole = fetchImage(check.http,
                                  {.directoryURL = check.directoryURL,
                                   .fileName = name,
                                   .fileTotal = size,
                                   .expectedBytes = largest,
                                   .deadline = check.deadline,
                                   .tailStart = middle,
                                   .saveAs = saveAs,
                                   .progressLabel = name},
                                  check.interruption);
    if (!whole) return false;
    // Used on each way out from here on; it does nothing when no file was asked for.
    const auto removeImage = [&] {
        if (saveAs) files::removeItem(*saveAs);
    };
    if (!whole->response || whole->response->statusCode != 200) {
        check.report.add(Verdict::error, name,
                         "not reachable for " + processorsOf(builds) + ": " +
                             (whole->response ? "status " + std::to_string(whole->response->statusCode) +
                                                    retryAfterNote(*whole->response)
                                              : whole->error.value_or("no response")));
        removeImage();
        return true;
    }
    const platform::Response& head = *whole->response;
    const std::string requested = platform::appendingPathComponent(check.directoryURL, name);
    // Where the bytes really come from, when the server sends the installer elsewhere.
    check.report.add(Verdict::ok, name,
                     "reachable for " + processorsOf(builds) + ": 200" +
                         (head.url.empty() || head.url == requested ? std::string()
                                                                    : " from " + platform::displayedURL(head.url)));
    // The delegate has cancelled the body of such a reply, so its length and digest say nothing
    // about the image and the later checks are left out.
    if (whole->verdict->action != ReplyAction::continueDownload) {
        check.report.add(Verdict::error, name,
                         "the installer refuses the whole image's reply (" + whole->verdict->reason +
                             ") and asks again and again: no download completes");
        removeImage();
        return true;
    }

    // One line speaks for every build that gives the same "size" (and below, the same "sha256").
    const bool oneSize =
        std::all_of(builds.begin(), builds.end(), [&](const Build& b) { return b.entry.fileTotal == size; });
    const auto length = platform::headerValue(head, "Content-Length");
    const auto coding = platform::headerValue(head, "Content-Encoding");
    // The installer decodes a compressed body, and a length of the compressed bytes tells it nothing.
    for (const auto& build : builds) {
        if (coding) break;
        // Compared as text with the decimal size. When builds disagree, say 1000 and 1200, each
        // gets its own line with its processor, and a single Content-Length can equal only one of
        // them.
        const std::string wanted = std::to_string(build.entry.fileTotal);
        const std::string which = oneSize ? "" : " for " + build.processor;
        if (!length)
            check.report.add(Verdict::warning, name, "no Content-Length; \"size\" is " + wanted + which);
        else if (*length == wanted)
            check.report.add(Verdict::ok, name, "Content-Length " + *length + " equals \"size\"" + which);
        else
            check.report.add(Verdict::error, name, "Content-Length " + *length + ", but \"size\" is " + wanted + which);
        if (oneSize) break;
    }
    if (coding)
        check.report.add(Verdict::warning, name,
                         "Content-Encoding \"" + *coding +
                             "\": the server compresses the image unasked; the installer decodes it and does not "
                             "compare its Content-Length with \"size\"");
    else
        check.report.add(Verdict::ok, name, "no Content-Encoding");

    // Tested before the error, since the delegate stops this transfer itself. With a largest size
    // of 1200 it counts 1201 bytes: the extra one proves that the body goes on.
    if (whole->longer) {
        check.report.add(Verdict::error, name,
                         "the server sends more than the " + std::to_string(largest) +
                             " bytes of \"size\"; stopped after " + std::to_string(whole->bytes));
        removeImage();
        return true;
    }
    // A failed write to the saved file arrives here as well: the delegate cancels the task and
    // puts its own "could not write" text in place of the transfer's error.
    if (whole->error) {
        check.report.add(Verdict::error, name,
                         "the transfer ended after " + std::to_string(whole->bytes) + " bytes: " + *whole->error);
        removeImage();
        return true;
    }
    // Whatever the framing, the installer takes the bytes served for the image only when they are
    // exactly "size".
    for (const auto& build : builds) {
        // A wrong count does not end the check. The range request and the digest below still run,
        // and their lines help to tell a wrong "size" from a wrong image.
        if (whole->bytes == build.entry.fileTotal) continue;
        check.report.add(Verdict::error, name,
                         std::to_string(whole->bytes) + " bytes served, but \"size\" is " +
                             std::to_string(build.entry.fileTotal) + (oneSize ? "" : " for " + build.processor) +
                             "; the installer says \"The download arrived damaged twice. Try again later.\"");
        if (oneSize) break;
    }

    if (!checkRange(check, name, size, middle, whole->tailDigest)) {
        removeImage();
        return false;
    }

    const std::string& hash = builds.front().entry.fileHash;
    const bool oneHash =
        std::all_of(builds.begin(), builds.end(), [&](const Build& b) { return b.entry.fileHash == hash; });
    const std::string served = "SHA-256 of the " + std::to_string(whole->bytes) + " bytes served";
    // One matching build is enough to mount the image. If two builds give different hashes, one
    // line is ok, the other an error, and the bundle is still examined.
    bool matches = false;
    for (const auto& build : builds) {
        const std::string which = oneHash ? "" : " for " + build.processor;
        if (whole->digest == build.entry.fileHash) {
            matches = true;
            check.report.add(Verdict::ok, name, served + " equals \"sha256\"" + which);
        } else {
            check.report.add(Verdict::error, name,
                             served + " is " + whole->digest + ", \"sha256\" is " + build.entry.fileHash + which +
                                 "; the installer downloads it twice, then gives up");
        }
        if (oneHash) break;
    }

    // *saveAs is valid here because it is set together with check.bundle. The signal is asked for
    // first so that no mount begins once the user has stopped the check.
    if (check.bundle && matches && check.interruption.signal() == 0) checkBundle(check, name, *saveAs);
    // Must come after checkBundle, whose AttachedImage has run its detach by the time it returns;
    // until then the file backs the mounted volume.
    removeImage();
    // The tools in checkBundle run outside waitUntil, so a signal that came meanwhile is noticed
    // only by asking again here.
    return check.interruption.signal() == 0;
}

}  // namespace check_release
