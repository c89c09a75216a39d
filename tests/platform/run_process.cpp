// Runs the program named by its first argument, with the arguments after it, through the
// platform's runProcess, and returns once it has ended: a parent for the tests to kill.
#include <string>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    return platform::runProcess(argv[1], std::vector<std::string>(argv + 2, argv + argc)).launched ? 0 : 1;
}
