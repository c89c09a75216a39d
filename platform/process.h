#pragma once

#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
    bool launched = false;
    std::string launchError;  // the system's description, when not launched
    int terminationStatus = 0;
    std::string output;  // standard output and standard error as one byte stream
};

// Runs the executable at path with exactly these arguments (no shell), its standard output and
// standard error on one pipe, standard input, environment and working directory inherited, and no
// other descriptor of this process open in it. Reads the pipe to its end, then waits for the exit.
// Blocks the calling thread; safe on any thread.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments);

// True when bytes are valid UTF-8.
bool isValidUTF8(const std::string& bytes);

}  // namespace platform
