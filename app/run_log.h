#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/http.h"

// The run log in the working directory: what support needs to follow a run, written as the run
// goes, so that it reads up to the last step however the run ended. One record per event, led by
// the time in UTC to the millisecond. A log that cannot be written is left out; it never changes
// the run.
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
    // Any thread. One record: entry, then each of details on a line of its own, indented. Control
    // characters are written as escapes ("\x0a"), so that every line is the record's own.
    void write(std::string_view entry, const std::vector<std::string>& details = {});
    // Any thread. What the window is about to show: kind ("status", "failure") with text in quotes,
    // then, when there is one, the detail line's text as a record of its own.
    void writeShown(std::string_view kind, std::string_view text, const std::optional<std::string>& detail);

private:
    // The record's text, led by the time now and ending in a newline.
    std::string record(std::string_view entry, const std::vector<std::string>& details) const;

    platform::Clock& clock_;
    std::unique_ptr<platform::files::LogFile> file_;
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
// A request's URL and the Range it asks for: "https://host/downloads/a.dmg, Range bytes=5-".
std::string describeRequest(const platform::Request& request);
// A reply head's status and the fields that say what it holds:
// "206, Content-Length 95, Content-Range bytes 5-99/100"; a field that is absent is "no ...".
std::string describeReply(const platform::Response& response);
