/*
 * Prints one padded line per verdict and counts it, so that the closing line can give totals and
 * the result.
 */
#include "tools/check_release_report.h"

namespace check_release {
namespace {

// Indexed by the value of Verdict, so both must keep the same order.
constexpr const char* words[] = {"ok", "warning", "error"};

std::string counted(int count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

void Report::add(Verdict verdict, const std::string& subject, const std::string& text) {
    const auto index = static_cast<std::size_t>(verdict);
    ++counts_[index];
    std::string word = words[index];
    // "warning" has 7 letters, so 8 columns leave a space.
    word.resize(8, ' ');
    out_ << word << subject << ": " << text << std::endl;
}

bool Report::finish() {
    out_ << "summary: " << counts_[0] << " ok, " << counted(counts_[1], "warning") << ", "
         << counted(counts_[2], "error") << std::endl;
    return counts_[2] == 0;
}

}  // namespace check_release
