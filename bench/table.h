#pragma once

#include <string>
#include <vector>

namespace bench {

// The median of a set of measurements with its smallest and largest, and its quartiles.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
    double lowerQuartile = 0;
    double upperQuartile = 0;
};
Spread spreadOf(std::vector<double> values);

std::string format(const char* pattern, double value);
// "1.234 s (1.200-1.300)", each figure printed with pattern.
std::string spreadText(const Spread& spread, const char* pattern, const char* unit);
// "1.234 s (1.220-1.250)": the median and the interquartile range.
std::string quartileText(const Spread& spread, const char* pattern, const char* unit);

// One row of a table of figures: what is measured, the installer's figure, its peer's from the
// same run, their ratio, the goal and whether it is met ("PASS", "FAIL", or "info" for a row
// without a goal of its own).
void tableHeader();
void tableLine(const std::string& what, const std::string& mine, const std::string& peer, const std::string& ratio,
               const std::string& goal, const char* result);
void tableRow(const std::string& what, const std::string& mine, const std::string& peer, const std::string& ratio,
              const std::string& goal, bool pass);
// A row whose goal is a bound on the ratio of the medians.
void ratioRow(const std::string& what, const Spread& mine, const Spread& peer, const std::string& peerName,
              const char* pattern, const char* unit, double goal, bool atMost);

// The one-minute load average: other work on the machine makes every figure noisier.
std::string loadAverage();

}  // namespace bench
