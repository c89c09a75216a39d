// simulate: the installer's real stages on a simulated machine, seed after seed.
//
//   simulate --seed N [--trace] [--drop I,J,...] [--shrink]
//   simulate --seeds A..B [--jobs J] [--list N] [--shrink]
//   simulate --seeds A..B --first       (in order, until the first seed that breaks an invariant)
//
// Each seed gives one plan: the server's replies, the disk's and the tools' faults, kills, power
// losses, terminations and later launches, and what is planted before the first launch. The last
// line is "N seeds, M violations"; above it, how often each fault kind and each invariant fired.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/world.h"

namespace {

using sim::Plan;
using sim::RunResult;

// The seeds run from first to last, both included; --seed N sets both to N. The indexes in dropped
// count the items of that seed's full plan, and runOne() is what applies them. listed caps the
// failing seeds printed, not those counted.
struct Options {
    std::uint64_t first = 1;
    std::uint64_t last = 1;
    bool single = false;
    bool trace = false;
    bool shrink = false;
    bool untilBroken = false;
    int jobs = 1;
    std::size_t listed = 40;
    std::vector<std::size_t> dropped;
};

// Exits with 2, apart from the 1 that reports a violation and the 3 of a hang. It does not return,
// so the parsing code goes on after a call to it without checks of its own.
[[noreturn]] void usage() {
    std::fputs("usage: simulate --seed N [--trace] [--drop I,J,...] [--shrink]\n"
               "       simulate --seeds A..B [--jobs J] [--list N] [--shrink]\n"
               "       simulate --seeds A..B --first\n",
               stderr);
    std::exit(2);
}

// Empty text, or anything left over after the digits as in 12x, ends in usage().
std::uint64_t number(const std::string& text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') usage();
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read the
        // value as an option of its own.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (argument == "--seed") {
            options.first = options.last = number(value());
            options.single = true;
            given = true;
        } else if (argument == "--seeds") {
            const std::string range = value();
            // 5..9 splits into 5 and 9. A range of one seed such as 7..7 is accepted, a reversed
            // one is not; the seed counts printed later rely on last not being below first.
            const auto dots = range.find("..");
            if (dots == std::string::npos) usage();
            options.first = number(range.substr(0, dots));
            options.last = number(range.substr(dots + 2));
            if (options.last < options.first) usage();
            given = true;
        } else if (argument == "--jobs") {
            options.jobs = static_cast<int>(number(value()));
            if (options.jobs < 1) usage();
        } else if (argument == "--list") {
            options.listed = number(value());
        } else if (argument == "--trace") {
            options.trace = true;
        } else if (argument == "--shrink") {
            options.shrink = true;
        } else if (argument == "--first") {
            options.untilBroken = true;
        } else if (argument == "--drop") {
            std::stringstream list(value());
            // An index goes through number() too, so an empty one, as in 3,,5, ends in usage().
            for (std::string index; std::getline(list, index, ',');) options.dropped.push_back(number(index));
        } else {
            usage();
        }
    }
    if (!given) usage();
    return options;
}

// A seed takes milliseconds of real time. One that takes minutes is stuck in real time, outside
// the simulation's clock (a lock of the stages' own taken across a yield): it is named and the run
// ends, instead of waiting for ever.
constexpr unsigned realTimeLimit = 120;
// The signal handler reads this while runPlan() may be anywhere in a run, hence the volatile
// sig_atomic_t.
volatile std::sig_atomic_t runningSeed = 0;
char hungMessage[96];

void onHang(int) {
    const int length = std::snprintf(hungMessage, sizeof hungMessage, "simulate: seed %ld hangs in real time\n",
                                     static_cast<long>(runningSeed));
    if (length > 0) [[maybe_unused]] auto written = ::write(STDERR_FILENO, hungMessage, static_cast<std::size_t>(length));
    // Leaves without exit handlers or destructors, which could wait for the very lock the run is
    // stuck on. In a worker of runMany() the status 3 marks that worker as lost.
    std::_Exit(3);
}

// Runs one plan in a world of its own. The alarm is set anew for each plan and cancelled after it,
// so the limit holds for a single run and not for a whole range of seeds or a long shrink. The
// handler is installed before the alarm is set, since an unhandled SIGALRM would end the process
// without naming the seed.
RunResult runPlan(const Plan& plan, bool trace) {
    runningSeed = static_cast<std::sig_atomic_t>(plan.seed);
    std::signal(SIGALRM, onHang);
    ::alarm(realTimeLimit);
    sim::World world(plan, trace);
    RunResult result = world.run();
    ::alarm(0);
    return result;
}

// Gives the form that --drop reads back: the indexes 2 and 5 become 2,5, and no indexes give an
// empty text.
std::string dropList(const std::vector<std::size_t>& dropped) {
    std::string text;
    for (const std::size_t index : dropped) text += (text.empty() ? "" : ",") + std::to_string(index);
    return text;
}

// Drops the plan's items one at a time while the same invariant still breaks, until no single item
// can go; the indexes dropped are the original plan's.
std::vector<std::size_t> shrink(const Plan& plan, const std::string& invariant) {
    std::vector<std::size_t> dropped;
    // Sweeps again after any success, because an item that was needed earlier may be spare once a
    // later one is gone. The last sweep drops nothing, which shows that each item left is needed.
    for (bool smaller = true; smaller;) {
        smaller = false;
        for (std::size_t index = 0; index < plan.items.size(); ++index) {
            if (std::find(dropped.begin(), dropped.end(), index) != dropped.end()) continue;
            std::vector<std::size_t> trying = dropped;
            trying.push_back(index);
            // Each trial removes its whole list from the plan passed in, not from the last smaller
            // one, so the indexes keep their meaning throughout.
            const RunResult result = runPlan(plan.without(trying), false);
            // A trial that breaks another invariant counts as a failure to shrink; otherwise the
            // result could drift to a different problem.
            if (result.violation && result.violation->invariant == invariant) {
                dropped = trying;
                smaller = true;
            }
        }
    }
    std::sort(dropped.begin(), dropped.end());
    return dropped;
}

// Lists the full plan with the dropped items marked instead of left out, so the numbers shown are
// the ones --drop takes.
void printPlan(const Plan& plan, const std::vector<std::size_t>& dropped) {
    std::printf("plan of seed %llu: %s, %s, %d launch%s, pieces of %lld bytes at %.0f bytes/s\n",
                static_cast<unsigned long long>(plan.seed), plan.arm64 ? "arm64" : "x86_64",
                plan.otherUser ? (plan.otherIsRoot ? "a user and the administrator" : "two users") : "one user", plan.launches, plan.launches == 1 ? "" : "es",
                static_cast<long long>(plan.pieceSize), plan.bytesPerSecond);
    for (std::size_t index = 0; index < plan.items.size(); ++index) {
        const bool gone = std::find(dropped.begin(), dropped.end(), index) != dropped.end();
        std::printf("  %2zu %s%s\n", index, plan.describe(plan.items[index]).c_str(), gone ? "  [dropped]" : "");
    }
}

// Prints the plan, runs it without the dropped items and returns the exit status: 0 when the
// invariants held, 1 when one broke. Shrinking starts only after a violation, since it needs an
// invariant to look for.
int runOne(const Options& options) {
    const Plan full = sim::makePlan(options.first);
    const Plan plan = full.without(options.dropped);
    printPlan(full, options.dropped);
    const RunResult result = runPlan(plan, options.trace);
    for (const std::string& line : result.trace) std::printf("%s\n", line.c_str());
    if (!result.violation) {
        std::printf("seed %llu: no violation (%llu steps, %.1f s, %d processes)\n",
                    static_cast<unsigned long long>(options.first), static_cast<unsigned long long>(result.steps),
                    result.seconds, result.processes);
        std::printf("1 seeds, 0 violations\n");
        return 0;
    }
    std::printf("seed %llu: %s: %s (step %llu, %.3f s)\n", static_cast<unsigned long long>(options.first),
                result.violation->invariant.c_str(), result.violation->detail.c_str(),
                static_cast<unsigned long long>(result.violation->step), result.violation->time);
    if (options.shrink) {
        std::vector<std::size_t> dropped = options.dropped;
        // Starts from the plan that already lacks the items of --drop, so the indexes in more
        // count the items of that smaller plan.
        const std::vector<std::size_t> more = shrink(plan, result.violation->invariant);
        // Map the smaller plan's indexes back to the full plan's.
        std::vector<std::size_t> kept;
        // kept[i] is the full plan's index of the smaller plan's item i. With five items and
        // --drop 1, kept is 0, 2, 3, 4, so an index 2 from shrink() means item 3 of the full plan.
        for (std::size_t index = 0; index < full.items.size(); ++index)
            if (std::find(dropped.begin(), dropped.end(), index) == dropped.end()) kept.push_back(index);
        for (const std::size_t index : more) dropped.push_back(kept[index]);
        std::sort(dropped.begin(), dropped.end());
        std::printf("smallest plan:\n");
        printPlan(full, dropped);
        // The indexes are back in the full plan's numbering here, because a replay builds the full
        // plan from the seed before it drops anything.
        std::printf("replay: simulate --seed %llu%s --trace\n", static_cast<unsigned long long>(options.first),
                    dropped.empty() ? "" : (" --drop " + dropList(dropped)).c_str());
    }
    std::printf("1 seeds, 1 violations\n");
    return 1;
}

// One line per seed from a worker: "SEED ok|INVARIANT<TAB>DETAIL" and the fired counts.
struct Tally {
    // Sums over many seeds: a worker fills one with record(), and the parent adds the workers'
    // sums into another with readTally().
    std::uint64_t seeds = 0;
    sim::FaultCounts faults;
    std::map<std::string, std::uint64_t> violations;
    std::vector<std::string> failing;
    std::uint64_t steps = 0;
};

// Adds one finished run. Planned counts come from the plan and fired counts from the run, so a
// fault whose moment was not reached shows up in the first and not in the second.
void record(Tally& tally, std::uint64_t seed, const Plan& plan, const RunResult& result) {
    ++tally.seeds;
    tally.steps += result.steps;
    for (const sim::Item& item : plan.items) ++tally.faults.planned[static_cast<std::size_t>(item.fault)];
    for (std::size_t kind = 0; kind < sim::faultCount; ++kind) tally.faults.fired[kind] += result.fired[kind];
    if (!result.violation) return;
    ++tally.violations[result.violation->invariant];
    std::string faults;
    // Names the fault kinds that fired, each once however often it did, and leaves out those that
    // were only planned.
    for (std::size_t kind = 0; kind < sim::faultCount; ++kind)
        if (result.fired[kind] != 0) faults += std::string(faults.empty() ? "" : " ") + sim::faultName(static_cast<sim::Fault>(kind));
    // The line has to begin with the word seed, a space and the number: runMany() reads the number
    // from the sixth character on, to sort and to pick the seed to shrink.
    tally.failing.push_back("seed " + std::to_string(seed) + ": " + result.violation->invariant + ": " +
                            result.violation->detail + " [" + faults + "]");
}

// Writes the sums as text lines, each led by a word that tells readTally() how to take the rest.
// Faults go by their number, which means the same at both ends because a worker is a fork of the
// parent.
void writeTally(FILE* out, const Tally& tally) {
    std::fprintf(out, "seeds %llu %llu\n", static_cast<unsigned long long>(tally.seeds),
                 static_cast<unsigned long long>(tally.steps));
    for (std::size_t kind = 0; kind < sim::faultCount; ++kind)
        std::fprintf(out, "fault %zu %llu %llu\n", kind, static_cast<unsigned long long>(tally.faults.planned[kind]),
                     static_cast<unsigned long long>(tally.faults.fired[kind]));
    for (const auto& [name, count] : tally.violations)
        std::fprintf(out, "violation %s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
    for (const std::string& line : tally.failing) std::fprintf(out, "failing %s\n", line.c_str());
}

// Adds to what the tally already holds instead of replacing it, so calling it once per worker
// gives the total. It reads until the pipe's end, which comes when the worker closes its side.
void readTally(FILE* in, Tally& tally) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, in)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "seeds") {
            std::uint64_t seeds = 0, steps = 0;
            fields >> seeds >> steps;
            tally.seeds += seeds;
            tally.steps += steps;
        } else if (kind == "fault") {
            std::size_t index = 0;
            std::uint64_t planned = 0, fired = 0;
            fields >> index >> planned >> fired;
            tally.faults.planned[index] += planned;
            tally.faults.fired[index] += fired;
        } else if (kind == "violation") {
            std::string name;
            std::uint64_t count = 0;
            // Reading stops at white space, so an invariant's name has to be a single word; the
            // detail, which may hold spaces, travels in the failing lines.
            fields >> name >> count;
            tally.violations[name] += count;
        } else if (kind == "failing") {
            // Eight characters are the leading word and its space; what follows is the line as
            // record() built it.
            tally.failing.push_back(line.substr(8));
        }
    }
}

// Seeds in order on this one process, until one breaks an invariant: how long finding it takes.
int runUntilBroken(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t seed = options.first; seed <= options.last; ++seed) {
        const RunResult result = runPlan(sim::makePlan(seed), false);
        if (!result.violation) continue;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Counts the failing seed itself: in 10..20 with the first violation at seed 12, three
        // seeds were tried.
        const auto tried = static_cast<unsigned long long>(seed - options.first + 1);
        std::printf("seed %llu: %s: %s\nfound at the %llu-th seed after %.2f s on one core\n%llu seeds, 1 violations\n",
                    static_cast<unsigned long long>(seed), result.violation->invariant.c_str(),
                    result.violation->detail.c_str(), tried, elapsed, tried);
        return 1;
    }
    std::printf("%llu seeds, 0 violations\n", static_cast<unsigned long long>(options.last - options.first + 1));
    return 0;
}

// Spreads the seeds over forked workers, adds up their tallies and prints the report. Returns 0
// only if no violation was counted and no worker was lost, 1 otherwise, and 2 if a pipe or a
// worker could not be made.
int runMany(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    Tally total;
    std::vector<std::pair<pid_t, FILE*>> workers;
    for (int job = 0; job < options.jobs; ++job) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            std::perror("simulate: pipe");
            return 2;
        }
        // Text still in the buffer would be copied into the child and printed a second time when
        // the child exits.
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("simulate: fork");
            return 2;
        }
        if (child == 0) {
            ::close(pipeEnds[0]);
            Tally tally;
            // Worker job starts at first + job and steps by the number of jobs. For 1..10 with
            // three jobs, worker 0 runs 1, 4, 7 and 10, worker 1 runs 2, 5 and 8, and worker 2
            // runs 3, 6 and 9. A worker past the end of the range reports zero seeds.
            for (std::uint64_t seed = options.first + static_cast<std::uint64_t>(job); seed <= options.last;
                 seed += static_cast<std::uint64_t>(options.jobs)) {
                const Plan plan = sim::makePlan(seed);
                record(tally, seed, plan, runPlan(plan, false));
            }
            FILE* out = ::fdopen(pipeEnds[1], "w");
            writeTally(out, tally);
            std::fclose(out);
            // An ordinary exit, so that a sanitizer build checks this worker for leaks too.
            std::exit(0);
        }
        ::close(pipeEnds[1]);
        // The parent has closed its write end by now. Kept open, it would stop readTally() from
        // ever seeing the end of the input, and later workers would inherit it.
        workers.emplace_back(child, ::fdopen(pipeEnds[0], "r"));
    }
    bool lost = false;
    // Each pipe is emptied before its worker is waited for: a worker with more to write than the
    // pipe holds blocks until it is read, and waiting first would block both. Workers write after
    // their last seed, so reading them in turn delays no run.
    for (auto& [child, in] : workers) {
        readTally(in, total);
        std::fclose(in);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A worker that ended early leaves its seeds out of the totals, so the result must not be
        // a success even with no violations counted.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "simulate: a worker ended abnormally (status %d)\n", status);
            lost = true;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The lines arrive worker by worker. They are sorted by number because as text seed 10 would
    // come before seed 9.
    std::sort(total.failing.begin(), total.failing.end(), [](const std::string& a, const std::string& b) {
        return std::strtoull(a.c_str() + 5, nullptr, 10) < std::strtoull(b.c_str() + 5, nullptr, 10);
    });
    for (std::size_t i = 0; i < total.failing.size() && i < options.listed; ++i) std::printf("%s\n", total.failing[i].c_str());
    if (options.shrink && !total.failing.empty()) {
        const std::string& first = total.failing.front();
        // Reruns the lowest failing seed with shrink still set, so runOne() prints its smallest
        // plan. Its return value is not needed, as the violation is already in the totals.
        Options one = options;
        one.first = one.last = std::strtoull(first.c_str() + 5, nullptr, 10);
        one.single = true;
        runOne(one);
    }
    std::printf("\n%-24s %10s %10s\n", "fault kind", "planned", "fired");
    for (std::size_t kind = 0; kind < sim::faultCount; ++kind)
        std::printf("%-24s %10llu %10llu\n", sim::faultName(static_cast<sim::Fault>(kind)),
                    static_cast<unsigned long long>(total.faults.planned[kind]),
                    static_cast<unsigned long long>(total.faults.fired[kind]));
    std::printf("\n%-24s %10s\n", "invariant", "violations");
    std::uint64_t violations = 0;
    // Goes through the known names rather than the counted ones, so invariants that held appear
    // with 0. The sum is built here too, so an invariant has to be in invariantNames() to count in
    // the last line and in the exit status.
    for (const std::string& name : sim::invariantNames()) {
        const auto found = total.violations.find(name);
        const std::uint64_t count = found == total.violations.end() ? 0 : found->second;
        violations += count;
        std::printf("%-24s %10llu\n", name.c_str(), static_cast<unsigned long long>(count));
    }
    // Divides by the jobs as well: 1000 seeds in 10 s on 4 jobs are 25.0 seeds per second per job.
    std::printf("\n%.1f s for %llu seeds (%llu steps) on %d job%s: %.1f seeds per second per job\n", elapsed,
                static_cast<unsigned long long>(total.seeds), static_cast<unsigned long long>(total.steps), options.jobs,
                options.jobs == 1 ? "" : "s", static_cast<double>(total.seeds) / elapsed / options.jobs);
    std::printf("%llu seeds, %llu violations\n", static_cast<unsigned long long>(total.seeds),
                static_cast<unsigned long long>(violations));
    return violations == 0 && !lost ? 0 : 1;
}

}  // namespace

// The build settings are applied before a plan runs and before workers are forked, so the workers
// start from the same state. A single seed takes precedence over --first.
int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    sim::applyBuildSettings();
    if (options.single) return runOne(options);
    return options.untilBroken ? runUntilBroken(options) : runMany(options);
}
