/*
 * Turns what happens in a run into time-stamped, single-line records of a log file. The reporting
 * methods word an entry and pass it to write, which removes user information and URL queries,
 * escapes control characters and appends the line. A stage that repeats the one before it is held
 * back and counted, so a long row of identical retries comes out as one line. The held lines, the
 * counters and the outcome are shared between threads and change under mutex_. Records that arrive
 * while no file is open are dropped, and writeEnd closes the log with the run's outcome.
 */
#include "app/run_log.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/url.h"

namespace {

// "2026-12-21T10:15:42.123Z".
std::string utcTime(double seconds) {
    using namespace std::chrono;
    // Rounding down, here and for the day, keeps a time before the epoch right: -0.5 s becomes
    // -500 ms, which is 23:59:59.500 of the day before.
    const sys_time<milliseconds> time{milliseconds(static_cast<std::int64_t>(std::floor(seconds * 1000.0)))};
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

// A line break becomes \x0a, so an entry cannot spread over two lines of the log. Bytes from 0x80
// up pass unchanged, which keeps UTF-8 text readable.
void appendEscaped(std::string& record, std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte would be negative and would pass for a control
        // character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            record += c;
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        record += escape;
    }
}

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// White space, a quote or an angle bracket ends an address, and so does a comma before white space
// (", Range ..." after a request's URL).
bool endsAnAddress(std::string_view text, std::size_t at) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const char c = text[at];
    return isSpace(c) || c == '\'' || c == '"' || c == '<' || c == '>' ||
           (c == ',' && (at + 1 == text.size() || isSpace(text[at + 1])));
}

// Each "scheme://": everything up to the last "@" before the next address (a password may hold
// any character), then the query string and fragment, up to the address's end.
std::string withoutUserInformationAndQueries(std::string_view text) {
    constexpr std::string_view separator = "://";
    std::string result;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(separator, at)) != std::string_view::npos;) {
        result += text.substr(at, found + separator.size() - at);
        const std::size_t start = found + separator.size();
        // The search finds the next separator, not the scheme in front of it; stepping back over
        // the scheme's characters ends this address's range before that scheme.
        std::size_t next = text.find(separator, start);
        if (next == std::string_view::npos) next = text.size();
        while (next > start && next < text.size() && isSchemeCharacter(text[next - 1])) --next;
        // With "u:p@h/f?k=1, Range r" after the separator, address lands on "h", end on the comma
        // and query on "?": "h/f" is kept, and the copying goes on from ", Range r".
        const std::size_t user = text.substr(start, next - start).rfind('@');
        std::size_t address = user == std::string_view::npos ? start : start + user + 1;
        std::size_t end = address;
        while (end < next && !endsAnAddress(text, end)) ++end;
        const std::size_t query = text.substr(address, end - address).find_first_of("?#");
        result += text.substr(address, query == std::string_view::npos ? end - address : query);
        at = end;
    }
    return result += text.substr(at);
}

// A text in single quotes with an "@" in it loses everything up to its last "@".
std::string withoutQuotedUsers(std::string_view text) {
    std::string result;
    std::size_t at = 0;
    for (std::size_t open; (open = text.find('\'', at)) != std::string_view::npos;) {
        const std::size_t close = text.find('\'', open + 1);
        // A quote without a partner, such as an apostrophe, ends the search, and the rest is
        // copied as it stands.
        if (close == std::string_view::npos) break;
        const std::string_view quoted = text.substr(open + 1, close - open - 1);
        const std::size_t user = quoted.rfind('@');
        result += text.substr(at, open + 1 - at);
        result += user == std::string_view::npos ? quoted : quoted.substr(user + 1);
        result += '\'';
        at = close + 1;
    }
    return result += text.substr(at);
}

// A word "user:password@host" loses its "user:password@"; a word with no ":" before its "@" (an
// e-mail address) stays.
std::string withoutBareUsers(std::string_view text) {
    std::string result;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && !endsAnAddress(text, end)) ++end;
        const std::string_view word = text.substr(at, end - at);
        const std::size_t user = word.rfind('@');
        if (user != std::string_view::npos && word.substr(0, user).find(':') != std::string_view::npos)
            result += word.substr(user + 1);
        else
            result += word;
        // The character that ended the word is copied too, so the spacing survives. After the last
        // word, at passes the text's size and the loop ends.
        if (end < text.size()) result += text[end];
        at = end + 1;
    }
    return result;
}

std::string field(const platform::Response& response, const char* name) {
    const auto value = platform::headerValue(response, name);
    return value ? std::string(name) + " " + *value : std::string("no ") + name;
}

// "https://host:port" of a URL: who answered, without the path, user information or query.
std::string originOf(const std::string& url) {
    const std::string shown = platform::displayedURL(url);
    const auto scheme = shown.find("://");
    if (scheme == std::string::npos) return shown;
    return shown.substr(0, shown.find('/', scheme + 3));
}

}  // namespace

RunLog::RunLog(platform::Clock& clock) : clock_(clock) {}

std::string RunLog::now() const { return utcTime(clock_.now()); }

// Takes no lock, so it has to come before other threads write; launch calls it ahead of creating
// the session.
void RunLog::open(const platform::Path& workDir, std::string_view header) {
    std::string line = now() + " ";
    appendEscaped(line, withoutSecrets(header));
    file_ = platform::files::LogFile::open(workDir / fileName, maxBytes, line + '\n');
}

// The caller holds mutex_.
void RunLog::append(const std::string& line) {
    if (file_) file_->append(line + '\n');
}

// The caller holds mutex_. The count of complete repeats goes first, then the lines of the round
// still held, which keep the times at which they were recorded.
void RunLog::flushRepeats() {
    if (repeats_ > 0)
        append(now() + " retry the same again " + std::to_string(repeats_) + (repeats_ == 1 ? " time" : " times") +
               ", until " + repeatedUntil_);
    repeats_ = 0;
    for (const std::string& line : held_) append(line);
    held_.clear();
    holding_ = false;
}

// A stage begins with its "stage" record and lasts until the next one begins.
void RunLog::write(std::string_view entry) {
    std::string text;
    // Secrets go first, because escaping would turn the line breaks and tabs that end an address
    // into ordinary characters.
    appendEscaped(text, withoutSecrets(entry));
    const std::lock_guard lock(mutex_);
    const std::string time = now();
    std::string line = time + " " + text;
    // Take the stage "A, x" three times, then "B". The first round is written, the second and
    // third are held. The third "A" finds the second round complete and counts 1, "B" counts 2,
    // and one line reports 2 repeats until the start of the third round.
    if (entry.starts_with("stage ")) {
        if (holding_ && currentStage_ == lastStage_) {
            ++repeats_;
            repeatedUntil_ = heldSince_;
            held_.clear();
            holding_ = false;
        } else {
            // Still holding here means that the stage stopped short of the previous one, "A" after
            // "A, x" for instance: it is no repeat, so its lines are written.
            if (holding_) flushRepeats();
            lastStage_ = currentStage_;
        }
        currentStage_ = {text};
        if (!lastStage_.empty() && lastStage_.front() == text) {
            holding_ = true;
            heldSince_ = time;
            held_ = {std::move(line)};
            return;
        }
        flushRepeats();
        append(line);
        return;
    }
    currentStage_.push_back(text);
    // The texts are compared without their times. The size check comes first, as a stage longer
    // than the previous one would index past its end; the first difference releases everything
    // held.
    if (holding_ && currentStage_.size() <= lastStage_.size() && lastStage_[currentStage_.size() - 1] == text) {
        held_.push_back(std::move(line));
        return;
    }
    flushRepeats();
    append(line);
}

// These are two separate writes, so another thread's record can come between them.
void RunLog::writeShown(std::string_view kind, std::string_view text, const std::optional<std::string>& detail) {
    write(std::string(kind) + " " + inQuotes(text));
    if (detail) write("detail " + inQuotes(*detail));
}

void RunLog::writeReply(std::string_view subject, const platform::Response& response) {
    for (const std::string& target : response.redirects)
        write(std::string(subject) + " redirect to " + platform::displayedURL(target));
    write(std::string(subject) + " reply " + describeReply(response));
}

void RunLog::writeFailure(std::string_view sentence, std::string_view cause, std::string_view detail) {
    {
        // The first outcome of the run stays. The block releases mutex_ before write locks it
        // again.
        const std::lock_guard lock(mutex_);
        if (outcome_.empty()) outcome_ = "failed: " + inQuotes(sentence);
    }
    write("failure " + inQuotes(sentence) + (cause.empty() ? std::string() : " (" + std::string(cause) + ")"));
    write("detail " + inQuotes(detail));
}

void RunLog::writeInstalled(std::string_view status, std::string_view detail) {
    {
        const std::lock_guard lock(mutex_);
        if (outcome_.empty()) outcome_ = "installed";
    }
    writeShown("status", status, std::string(detail));
}

void RunLog::writeEnd(std::string_view endedBy, int exitStatus) {
    // The lock is held to the end, so the last line goes through append and not through write,
    // which would lock again. A recorded outcome takes precedence over endedBy.
    const std::lock_guard lock(mutex_);
    flushRepeats();
    std::string text;
    appendEscaped(text, withoutSecrets(outcome_.empty() ? std::string(endedBy) : outcome_));
    append(now() + " end " + text + ", exit status " + std::to_string(exitStatus));
}

std::string withoutSecrets(std::string_view text) {
    return withoutBareUsers(withoutQuotedUsers(withoutUserInformationAndQueries(text)));
}

// Quotes and backslashes inside the text get a backslash, so the closing quote can be told from
// one in the text.
std::string inQuotes(std::string_view text) {
    std::string result = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') result += '\\';
        result += c;
    }
    return result + "\"";
}

// The request's URL goes in whole and relies on write to remove its user information and query.
// The comma and space after it end the address there, so the Range part survives.
std::string describeRequest(const platform::Request& request, const std::optional<std::string>& proxy) {
    std::string text = request.url + ", no Range";
    for (const auto& [name, value] : request.headers)
        if (name == "Range") text = request.url + ", Range " + value;
    if (proxy) text += ", through proxy " + platform::displayedURL(*proxy);
    return text;
}

std::string describeReply(const platform::Response& response) {
    if (!response.isHTTP) return "not HTTP";
    std::string text = std::to_string(response.statusCode);
    if (!response.url.empty()) text += " from " + originOf(response.url);
    text += ", " + field(response, "Content-Length") + ", " + field(response, "Content-Range") + ", " +
            field(response, "Content-Type");
    if (const auto coding = platform::headerValue(response, "Content-Encoding")) text += ", Content-Encoding " + *coding;
    return text;
}
