/*
 * Picks a benchmark command by the first argument, hands it the rest of the command line as a
 * name-to-value map, and exits with the status it returns. Commands read required values through
 * option(), whose exception for a missing one ends in main's handler.
 */
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "bench/commands.h"

namespace bench {

// The reference points into the map, so it is good only while options lives. An option given
// without a value yields "" and does not throw.
const std::string& option(const Options& options, const std::string& name) {
    const auto found = options.find(name);
    if (found == options.end()) throw std::runtime_error("missing option --" + name);
    return found->second;
}

}  // namespace bench

namespace {

bench::Options parse(int argc, char** argv) {
    bench::Options options;
    for (int index = 2; index < argc; ++index) {
        const std::string word = argv[index];
        if (word.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + word);
        // In "--hash --name x" the next word starts with "--", so hash gets "" and name gets "x";
        // a value can therefore never begin with "--". A repeated option keeps its last value.
        const bool hasValue = index + 1 < argc && std::string(argv[index + 1]).rfind("--", 0) != 0;
        options[word.substr(2)] = hasValue ? argv[++index] : "";
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "compare") return bench::compareCommand(parse(argc, argv));
        if (command == "fetch") return bench::fetchCommand(parse(argc, argv));
        if (command == "hash") return bench::hashCommand(parse(argc, argv));
        if (command == "make-bundle") return bench::makeBundleCommand(parse(argc, argv));
        if (command == "stage") return bench::stageCommand(parse(argc, argv));
        if (command == "install-compare") return bench::installCompareCommand(parse(argc, argv));
        if (command == "endtoend") return bench::endToEndCommand(parse(argc, argv));
        if (command == "manifest") return bench::manifestCommand(parse(argc, argv));
        if (command == "startup") return bench::startupCommand(parse(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "installer-bench %s: %s\n", command.c_str(), error.what());
        return 2;
    }
    // Reached only when no command matched, before any options are parsed.
    std::fprintf(stderr, "usage: installer-bench compare|fetch|hash|make-bundle|stage|install-compare|endtoend|manifest|startup --option value ...\n");
    return 2;
}
