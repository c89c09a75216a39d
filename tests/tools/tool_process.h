#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tools_test {

// The folder of the built tools.
std::filesystem::path toolDirectory();
// A built tool by name.
std::filesystem::path tool(const std::string& name);

struct Outcome {
    int status = -1;     // the exit status; -1 when the program did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs program with these arguments to its end, in this process's environment.
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// A program started in the background, with output to /dev/null. Killed and reaped when destroyed
// if it still runs.
class Child {
public:
    explicit Child(const std::filesystem::path& program, const std::vector<std::string>& arguments = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // True once the program has a handler for, or ignores, signal; false when it ends first or the
    // deadline of some seconds passes.
    bool waitForSignalDisposition(int signal, bool ignored);
    // Waits for the end; the exit status, or -1 when it did not exit normally.
    int wait();
    // True while it has not ended.
    bool running();

private:
    pid_t pid_ = -1;
};

}  // namespace tools_test
