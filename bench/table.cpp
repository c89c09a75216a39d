#include "bench/table.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bench {

Spread spreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string spreadText(const Spread& spread, const char* pattern, const char* unit) {
    return format(pattern, spread.median) + " " + unit + " (" + format(pattern, spread.min) + "-" +
           format(pattern, spread.max) + ")";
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
