#include "http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::optional<std::string> headerValue(const Response& response, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& [fieldName, fieldValue] : response.headerFields) {
        if (fieldName.size() != name.size() || !startsWithIgnoringCase(fieldName, name)) continue;
        // "a" then "b" gives "a, b"; a lone empty field gives an empty string, not nothing.
        value = value ? *value + ", " + fieldValue : fieldValue;
    }
    return value;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // std::tolower is undefined for negative char values, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

namespace {

// Seconds since the epoch of a day and a time of day in UTC.
std::optional<double> utcSeconds(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    const auto days = sys_days(date).time_since_epoch().count();
    return static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

int monthNumber(const char* name) {
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < months.size(); ++i)
        if (std::strcmp(name, months[i]) == 0) return static_cast<int>(i) + 1;
    return 0;
}

}  // namespace

// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994" are the obsolete forms.
std::optional<double> httpDate(const std::string& text) {
    char weekday[16] = {};
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    const auto whole = [&] { return static_cast<std::size_t>(used) == text.size(); };
    if (std::sscanf(text.c_str(), "%15[A-Za-z], %2d %3s %4d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour,
                    &minute, &second, &used) == 7 &&
        whole())
        return utcSeconds(year, monthNumber(month), day, hour, minute, second);
    used = 0;
    if (std::sscanf(text.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour,
                    &minute, &second, &used) == 7 &&
        whole())
        return utcSeconds(year < 70 ? 2000 + year : 1900 + year, monthNumber(month), day, hour, minute, second);
    used = 0;
    if (std::sscanf(text.c_str(), "%15[A-Za-z] %3s %2d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour, &minute,
                    &second, &year, &used) == 7 &&
        whole())
        return utcSeconds(year, monthNumber(month), day, hour, minute, second);
    return std::nullopt;
}

std::optional<double> retryAfter(const Response& response, double now) {
    if (!response.isHTTP || (response.statusCode != 503 && response.statusCode != 429)) return std::nullopt;
    const auto field = headerValue(response, "Retry-After");
    if (!field) return std::nullopt;
    const std::string& text = *field;
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::strtod(text.c_str(), nullptr);
    const auto date = httpDate(*field);
    if (!date) return std::nullopt;
    return std::max(0.0, *date - now);
}

}  // namespace platform
