#pragma once

#include <ostream>
#include <string>

namespace check_release {

enum class Verdict { ok, warning, error };

// What the check found, one line a step: the verdict, the subject (latest.json or an image's
// name), and what was seen. Each line is flushed as it is written; a closing line counts them.
class Report {
public:
    explicit Report(std::ostream& out) : out_(out) {}

    void add(Verdict verdict, const std::string& subject, const std::string& text);
    // Writes the closing line; true when nothing was an error.
    bool finish();

private:
    std::ostream& out_;
    int counts_[3] = {0, 0, 0};
};

}  // namespace check_release
