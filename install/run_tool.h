#pragma once

#include <stop_token>
#include <string>
#include <vector>

class RunLog;

// What a system tool left behind: its termination status (-1 when it could not be started) and
// everything it wrote to standard output and standard error, interleaved as written.
struct ToolResult {
    int status;
    std::string output;  // the launch error's description when not started; "" when not UTF-8
    // How the tool ended, in words for the run log: "hdiutil: exit status 1", "ditto: signal 9
    // (Killed)", "codesign: not started: No such file or directory".
    std::string ending;
};

// Runs the executable at path with exactly these arguments (no shell, no quoting) and returns once
// it has exited and its output has been read to the end. Blocks the calling thread; any thread.
// A stop through stop ends the tool and the processes it started, and a tool asked to run after the
// stop is never started; either way the result is a failure.
ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments,
                   std::stop_token stop = {});

// runTool, with the run in log: the command line (as a shell would read it) before the tool starts,
// then its status and the last 8 lines of its output, each cut to 200 bytes.
ToolResult runLoggedTool(RunLog& log, const std::string& path, const std::vector<std::string>& arguments,
                         std::stop_token stop = {});

// The path of the system tool with this name in the build's tool folder.
std::string toolPath(const std::string& name);
