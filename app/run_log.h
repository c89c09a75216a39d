#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/http.h"

// The run log in the working directory: what support needs to follow a run, written as the run
// goes, so that it reads up to the last step however the run ended. One line per record, led by the
// time in UTC to the millisecond and one word for the record's kind ("stage", "image", "tool",
// "output", "failure", ...). A log that cannot be written is left out; it never changes the run.
//
// A stage that starts again and goes exactly as it went the time before (the same records, in the
// same order: a retry that meets the same answer) is counted instead of written again, and the
// count is written once it ends: "retry the same again 12 times, until TIME". So an hour offline
// costs a few lines, and the failure that follows it is still there to read.
class RunLog {
public:
    // The log's name in the working directory; the older part keeps it with ".1" added.
    static constexpr const char* fileName = "install.log";
    // A record that would take the log past this moves it to the older name first, so the two
    // together never take much more than twice this.
    static constexpr std::int64_t maxBytes = 256 * 1024;

    explicit RunLog(platform::Clock& clock);

    // Main thread, at launch, before anything else writes to the log. Opens it in workDir and writes
    // header as the run's first record, which also begins each newer file that the log is moved on
    // to during the run.
    void open(const platform::Path& workDir, std::string_view header);
    // Any thread. One record, whose first word is its kind. Control characters are written as
    // escapes ("\x0a"), so that every line is a record of its own, led by its time.
    void write(std::string_view entry);
    // Any thread. What the window is about to show: kind ("status") with text in quotes, then, when
    // there is one, the detail line's text as a record of its own.
    void writeShown(std::string_view kind, std::string_view text, const std::optional<std::string>& detail);
    // Any thread. A reply's head for subject ("manifest", "image"): each redirect followed to it, then
    // the head itself (describeReply).
    void writeReply(std::string_view subject, const platform::Response& response);
    // Any thread. The sentence that ends the run, with the system's own reason for it where there is
    // one (read where the failure happened), then the detail line. It is the run's outcome.
    void writeFailure(std::string_view sentence, std::string_view cause, std::string_view detail);
    // Any thread. The success the window is about to show, as writeShown writes a status. It is the
    // run's outcome.
    void writeInstalled(std::string_view status, std::string_view detail);
    // Main thread, last of all: the run's outcome and the process's exit status, "end installed, exit
    // status 0"; a run that neither installed nor failed ended as endedBy says ("quit by the user",
    // "ended by signal SIGTERM"). Writes first what a count of repeated stages held back.
    void writeEnd(std::string_view endedBy, int exitStatus);

private:
    // The time now as the log writes it.
    std::string now() const;
    // Under mutex_: appends one line as it stands.
    void append(const std::string& line);
    // Under mutex_: writes the count of repeated stages, if any, then the records held back.
    void flushRepeats();

    platform::Clock& clock_;
    std::unique_ptr<platform::files::LogFile> file_;

    std::mutex mutex_;
    std::vector<std::string> lastStage_;     // the entries of the last stage written out, in order
    std::vector<std::string> currentStage_;  // the entries of the stage under way
    std::vector<std::string> held_;          // its lines, held back while it repeats lastStage_
    bool holding_ = false;
    std::string outcome_;        // "installed", or the failure; empty until the run has one
    std::string heldSince_;      // when the stage under way started, while it is held back
    int repeats_ = 0;            // stages that went as lastStage_ since it was written
    std::string repeatedUntil_;  // when the last of them started
};

// text with no secret an address may carry: the user information (a user name, a password) of
// every URL-like text is taken out, as are its query string and fragment. URL-like are a text with
// a scheme ("socks6://alice:secret@host:1080/a?b#c" becomes "socks6://host:1080/a"), a word with a
// user and a password but no scheme ("alice:secret@host"), and a text in single quotes with an "@"
// in it, as the transport quotes a setting it refuses. An e-mail address stays as it is. Where it
// cannot tell, more is taken out rather than less. Every record of the log goes through it.
std::string withoutSecrets(std::string_view text);

// How records name what the stages deal with.

// text in double quotes, with '"' and '\' escaped by a '\'.
std::string inQuotes(std::string_view text);
// A request's URL, the Range it asks for and the proxy it goes through, without the proxy's
// credentials: "https://host/downloads/a.dmg, Range bytes=5-, through proxy http://proxy:3128".
std::string describeRequest(const platform::Request& request, const std::optional<std::string>& proxy);
// A reply head's status, who gave it, and the fields that say what it holds: "206 from
// https://mirror.example, Content-Length 95, Content-Range bytes 5-99/100, Content-Type
// application/octet-stream"; a field that is absent is "no ...".
std::string describeReply(const platform::Response& response);
