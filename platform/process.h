#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
    bool launched = false;
    std::string launchError;  // the system's description, when not launched
    int terminationStatus = 0;
    // How it ended, in the system's words for support: "exit status 3", "signal 9 (Killed)".
    std::string ending;
    std::string output;  // standard output and standard error as one byte stream
};

// Runs the executable at path with exactly these arguments (no shell), its standard output and
// standard error on one pipe, standard input, environment and working directory inherited, every
// signal at its default action and none blocked, and no other descriptor of this process open in
// it. Reads the pipe to its end, then waits for the exit. Blocks the calling thread; safe on any
// thread.
//
// The child never outlives the thread that started it: the kernel kills it when that thread ends,
// also when the whole process is killed. Call it from a thread that lives as long as the work does
// (the queues' worker threads live as long as the process).
//
// A stop through stop ends the run: the child runs in a process group of its own and the group is
// sent SIGTERM; whatever is left of it is killed (SIGKILL) once the child has exited, or a second
// after the stop. The result then has the child's status (128 + the signal). When stop was
// requested before the call, nothing is started.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments,
                         std::stop_token stop = {});

// True when bytes are valid UTF-8.
bool isValidUTF8(const std::string& bytes);

}  // namespace platform
