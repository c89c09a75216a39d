/*
 * Turns events into time-stamped text records and appends them to the log file. write and
 * writeShown both go through record, which escapes the text it is given, while the free functions
 * at the end build phrases for callers to pass in. Until open has produced a file, write drops its
 * records.
 */
#include "app/run_log.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// "2026-12-21T10:15:42.123Z".
std::string utcTime(double seconds) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so that times before 1970 come out right too: -0.0005 s
    // becomes -1 ms, which prints as 23:59:59.999 of the day before.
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

void appendEscaped(std::string& record, std::string_view text) {
    for (const char c : text) {
        // Compared as unsigned: where char is signed, the bytes of UTF-8 letters would be
        // negative, fall below 0x20 and be escaped.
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

std::string field(const platform::Response& response, const char* name) {
    const auto value = platform::headerValue(response, name);
    return value ? std::string(name) + " " + *value : std::string("no ") + name;
}

}  // namespace

RunLog::RunLog(platform::Clock& clock) : clock_(clock) {}

// The line breaks added here bypass appendEscaped, so they are the only real ones: entry "a\nb"
// with detail "c" gives "a\x0ab" after the time, then "c" indented on the next line.
std::string RunLog::record(std::string_view entry, const std::vector<std::string>& details) const {
    std::string text = utcTime(clock_.now()) + " ";
    appendEscaped(text, entry);
    for (const std::string& detail : details) {
        text += "\n    ";
        appendEscaped(text, detail);
    }
    return text + '\n';
}

void RunLog::open(const platform::Path& workDir, std::string_view header) {
    file_ = platform::files::LogFile::open(workDir / fileName, maxBytes, record(header, {}));
}

void RunLog::write(std::string_view entry, const std::vector<std::string>& details) {
    // file_ is read without a lock, which holds only because open comes before other threads
    // write.
    if (file_) file_->append(record(entry, details));
}

// The two records are appended separately, so one from another thread can land between them.
void RunLog::writeShown(std::string_view kind, std::string_view text, const std::optional<std::string>& detail) {
    write(std::string(kind) + " " + inQuotes(text));
    if (detail) write("detail " + inQuotes(*detail));
}

std::string inQuotes(std::string_view text) {
    std::string result = "\"";
    for (const char c : text) {
        // The backslash is escaped as well, or a text ending in one would seem to escape the
        // closing quote.
        if (c == '"' || c == '\\') result += '\\';
        result += c;
    }
    return result + "\"";
}

std::string describeRequest(const platform::Request& request) {
    for (const auto& [name, value] : request.headers)
        if (name == "Range") return request.url + ", Range " + value;
    return request.url + ", no Range";
}

std::string describeReply(const platform::Response& response) {
    if (!response.isHTTP) return "not HTTP";
    std::string text = std::to_string(response.statusCode) + ", " + field(response, "Content-Length") + ", " +
                       field(response, "Content-Range");
    // Named only when present, whereas the absence of the two fields above is itself recorded.
    if (const auto coding = platform::headerValue(response, "Content-Encoding")) text += ", Content-Encoding " + *coding;
    return text;
}
