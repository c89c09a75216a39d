/*
 * Reduces repeated measurements to a Spread and prints figures as fixed-width rows on standard
 * output. A Spread from spreadOf goes through ratioRow, which turns it into text and a verdict,
 * then tableRow and tableLine, which alone sets the column widths. Nothing is kept between calls,
 * so the caller prints the header first.
 */
#include "bench/table.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bench {

namespace {

// Between the sorted values, linearly: fraction 0 is the smallest, 1 the largest.
double quantile(const std::vector<double>& sorted, double fraction) {
    // Needs at least one value, since size() - 1 would wrap around on none. For four values and
    // fraction 0.25 the position is 0.75: three quarters of the way from the first value to the
    // second.
    const double position = fraction * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    if (below + 1 >= sorted.size()) return sorted.back();
    return sorted[below] + (position - static_cast<double>(below)) * (sorted[below + 1] - sorted[below]);
}

std::string range(const Spread& spread, double low, double high, const char* pattern, const char* unit) {
    return format(pattern, spread.median) + " " + unit + " (" + format(pattern, low) + "-" + format(pattern, high) + ")";
}

}  // namespace

Spread spreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    // The sort must come first, as every figure is read by position. With an even count the median
    // is the upper of the two middle values, not their mean.
    return {values[values.size() / 2], values.front(), values.back(), quantile(values, 0.25), quantile(values, 0.75)};
}

std::string format(const char* pattern, double value) {
    // Longer text is cut to 63 characters. The pattern must take exactly one double.
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string spreadText(const Spread& spread, const char* pattern, const char* unit) {
    return range(spread, spread.min, spread.max, pattern, unit);
}

std::string quartileText(const Spread& spread, const char* pattern, const char* unit) {
    return range(spread, spread.lowerQuartile, spread.upperQuartile, pattern, unit);
}

void tableHeader() { tableLine("figure", "installer", "peer (same run)", "ratio", "goal", "result"); }

void tableLine(const std::string& what, const std::string& mine, const std::string& peer, const std::string& ratio,
               const std::string& goal, const char* result) {
    std::printf("%-50s %-28s %-42s %-7s %-10s %s\n", what.c_str(), mine.c_str(), peer.c_str(), ratio.c_str(),
                goal.c_str(), result);
}

void tableRow(const std::string& what, const std::string& mine, const std::string& peer, const std::string& ratio,
              const std::string& goal, bool pass) {
    tableLine(what, mine, peer, ratio, goal, pass ? "PASS" : "FAIL");
}

void ratioRow(const std::string& what, const Spread& mine, const Spread& peer, const std::string& peerName,
              const char* pattern, const char* unit, double goal, bool atMost) {
    // The unrounded ratio is judged: 1.0004 prints as 1.000 but fails a goal of at most 1.00.
    const double ratio = mine.median / peer.median;
    tableRow(what, spreadText(mine, pattern, unit), spreadText(peer, pattern, unit) + " " + peerName,
             format("%.3f", ratio), (atMost ? "<= " : ">= ") + format("%.2f", goal),
             atMost ? ratio <= goal : ratio >= goal);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string figure;
    in >> figure;
    return figure.empty() ? "?" : figure;
}

}  // namespace bench
