/*
 * Times the download and SHA-256 check of a file in child processes, sets the figures beside curl
 * and OpenSSL doing the same work, and prints a table with goals. compareCommand warms the page
 * cache, runs full and then resumed downloads in rotating order, measures hashing, fetches the
 * small file for its memory use, and prints after the last measurement. Child output and the
 * server's access log are checked, and a mismatch throws before the table appears. Downloads must
 * run one after the other, because the log reader pairs them with logged requests purely by order.
 * hashCommand is the child's half of the hashing measurement.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_platform.h"
#include "bench/child.h"
#include "bench/commands.h"
#include "bench/table.h"
#include "platform/files.h"
#include "platform/url.h"
#include "verify/digest.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// An odd count, so that a median is one of the measured runs and not a mean of two.
constexpr int rounds = 5;
// The targets without a unit, up to hashTarget, are ratios of the installer's median to its
// peer's: 1.02 allows the installer 2% more time than curl.
constexpr double firstToLastTarget = 1.02;
constexpr double resumeTarget = 1.10;
constexpr double cpuTarget = 1.0;
constexpr double resumeCpuTarget = 1.2;
constexpr double waitTargetMs = 50;
// A lower bound, unlike the ratios above: it applies to throughput, where more is better.
constexpr double hashTarget = 0.9;
// Bounds how much the peak grows from the small file to the image, not the peak itself.
constexpr double rssTargetMiB = 4;
constexpr double rssOverIdleTargetMiB = 1.5;
// Compared with the highest rate of the full downloads, not with their median.
constexpr double progressTarget = 4;

// Splits at whitespace; runs of blanks count as one separator, and an empty text gives an empty
// list. Callers rely on this to check the number of fields in a line.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// The key=value line that `installer-bench fetch` prints.
struct FetchFigures {
    double seconds = 0;
    double cpuChecked = 0;
    double firstToLastByte = 0;
    long rssIdleKiB = 0;
    long rssPeakKiB = 0;
    long minorFaults = 0;
    int progressBlocks = 0;
    std::int64_t received = 0;
    std::int64_t startOffset = 0;
    double waitAfterLastByte = 0;
    std::string digest;
};

// Words without "=" and unknown keys are skipped, and a missing key leaves its figure at zero, so
// the caller has to check the figures that matter. A value that is no number makes std::stod and
// its relatives throw.
FetchFigures parseFetch(const std::string& line) {
    FetchFigures figures;
    for (const auto& word : words(line)) {
        // The first "=" separates, so "received=1048576" gives the key "received" and the value
        // "1048576", and a value may itself contain "=".
        const auto equals = word.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        if (key == "seconds") figures.seconds = std::stod(value);
        if (key == "cpu_checked") figures.cpuChecked = std::stod(value);
        if (key == "first_to_last_byte") figures.firstToLastByte = std::stod(value);
        if (key == "rss_idle_kib") figures.rssIdleKiB = std::stol(value);
        if (key == "rss_peak_kib") figures.rssPeakKiB = std::stol(value);
        if (key == "minor_faults") figures.minorFaults = std::stol(value);
        if (key == "progress_blocks") figures.progressBlocks = std::stoi(value);
        if (key == "received") figures.received = std::stoll(value);
        if (key == "start_offset") figures.startOffset = std::stoll(value);
        if (key == "wait_after_last_byte") figures.waitAfterLastByte = std::stod(value);
        if (key == "digest") figures.digest = value;
    }
    return figures;
}

// One request as the server logged it: log_format "$status $body_bytes_sent $http_range $uri".
struct LoggedRequest {
    int status = 0;
    std::int64_t bodyBytes = 0;
    std::string range;  // "-" when the request had none
};

// The server's access log, read one finished request at a time.
class AccessLog {
public:
    // Reading starts at the first line of the log, so requests already in it would be taken for
    // the first downloads of this run.
    explicit AccessLog(fs::path path) : path_(std::move(path)) {}

    // The next request for a file other than latest.json that the server has finished (each
    // download asks for the manifest first, as the installer does); the server logs a request just
    // after its last byte went out, so this waits a moment for it.
    LoggedRequest next() {
        // 500 attempts with 10 ms between them give the server about five seconds before the throw
        // below.
        for (int attempt = 0; attempt < 500; ++attempt) {
            // The file is opened and read afresh on each attempt, so one that does not exist yet
            // counts as having no lines and is waited for.
            std::ifstream in(path_);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            while (lines.size() > consumed_) {
                // The position advances before the line is judged, so a manifest request passed
                // over here is not looked at again by a later call.
                const auto fields = words(lines[consumed_++]);
                // A request without a range still has four fields, since the server writes "-" in
                // its place.
                if (fields.size() != 4) throw std::runtime_error("unexpected access log line");
                if (fs::path(fields[3]).filename() == "latest.json") continue;
                return {std::stoi(fields[0]), std::stoll(fields[1]), fields[2]};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the server logged no request");
    }

private:
    fs::path path_;
    // Lines already returned or passed over. It counts from the top of the file, so the log must
    // only grow while the bench runs; truncating or rotating it would lose the place.
    std::size_t consumed_ = 0;
};

// The Range header that a resume should send, open at the end: 500 bytes held give "bytes=500-",
// and nothing held gives the log's "-" for no header.
std::string expectedRange(std::int64_t held) {
    return held > 0 ? "bytes=" + std::to_string(held) + "-" : "-";
}

// The first `bytes` of source as a new file at destination, flushed, as an earlier run leaves it.
void prefill(const fs::path& source, const fs::path& destination, std::int64_t bytes) {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    for (std::int64_t left = bytes; left > 0;) {
        // Copies in pieces of at most 1 MiB: 2.5 MiB go as 1, 1 and 0.5 MiB.
        const auto piece = static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
        // A source shorter than the wanted bytes fails the read, so the part file cannot silently
        // come out short.
        if (!in.read(buffer.data(), piece) || !out.write(buffer.data(), piece)) throw std::runtime_error("could not prefill");
        left -= piece;
    }
    // Closing hands the stream's last buffered bytes to the kernel, which must happen before the
    // sync for them to be included. Without the flush, writing back the prefilled bytes would
    // overlap the timed download and count against it.
    out.close();
    ::sync();
}

// One run of either contender. Figures that do not apply to it stay zero, so a row about an
// installer-only field must not take curl's samples. The numbers are all double, whatever their
// source type, so that one pointer to member can pick the column for spreadOf.
struct Sample {
    double wall = 0;
    double flushWall = 0;      // curl only: sync(1) of its file afterwards
    double wallWithFlush = 0;  // curl only: both
    double cpuWithFlush = 0;   // curl only: both
    double cpu = 0;            // the installer: download and check; curl: the download
    double firstToLastByte = 0;
    double progressPerSecond = 0;
    double waitAfterLastByte = 0;  // the installer only
    double rssOverIdleKiB = 0;     // the installer only: its peak during the download and check
    double minorFaults = 0;
    std::string range;
    // Covers the response status as well as the range, as set in Bench::logged.
    bool rangeAsExpected = false;
    double maxRssKiB = 0;
    std::string digest;
};

// A build of the bench whose `fetch` and `hash` commands run that build's installer code: this
// one, and the baseline when one is given.
struct Side {
    std::string name;
    std::string program;
};

// Runs the contenders' child processes and turns their output into samples. It holds the position
// in the access log, so each download method must take exactly one logged request, and two
// downloads must not overlap.
class Bench {
public:
    explicit Bench(const Options& options)
        : base_(option(options, "base")),
          ca_(option(options, "ca")),
          image_(option(options, "image")),
          small_(option(options, "small")),
          work_(option(options, "work")),
          log_(option(options, "log")) {
        // The link leads to the running program, so the child runs this same build. It goes in
        // first: the rest of the code takes sides().front() as the installer under test and index
        // 1 onwards as the baseline.
        sides_.push_back({"installer", fs::read_symlink("/proc/self/exe").string()});
        if (options.count("baseline")) sides_.push_back({"baseline", option(options, "baseline")});
    }

    // Throws for a missing or empty file, so callers may divide by the result and compare it
    // without a check of their own.
    std::int64_t size(const fs::path& file) const {
        const auto bytes = platform::files::sizeOf(file);
        if (!bytes || *bytes <= 0) throw std::runtime_error("no file at " + file.string());
        return *bytes;
    }

    // The installer's own transfer path and hashing job in a child process: held bytes already in
    // the part file.
    Sample installer(const Side& side, const fs::path& file, std::int64_t held) {
        const fs::path folder = freshFolder(work_ / "installer");
        const std::string name = file.filename().string();
        const std::int64_t total = size(file);
        // The held bytes must be in place before the child starts, under the name it downloads to,
        // because the child finds its resume offset there.
        if (held > 0) prefill(file, folder / (name + ".part"), held);
        const std::vector<std::string> argv = {side.program, "fetch", "--base", base_, "--ca", ca_, "--work",
                                               folder.string(), "--name", name, "--total", std::to_string(total),
                                               "--hash"};
        const ChildRun run = runChild(argv, true);
        if (!run.exitedCleanly) throw std::runtime_error("the " + side.name + "'s download of " + name + " failed");
        const FetchFigures figures = parseFetch(run.output);
        // The received figure has to equal the whole size even on a resume, so it includes the
        // held bytes. The start offset shows that the child really resumed and did not begin again
        // at zero, and the size on disk confirms the child's own account.
        if (figures.received != total || figures.startOffset != held || size(folder / (name + ".part")) != total)
            throw std::runtime_error("the " + side.name + "'s part file of " + name + " is incomplete");
        // Takes this download's entry from the log and returns the sample with the range fields
        // set, so it comes before the other fields are filled in.
        Sample sample = logged(total, held);
        // Wall and processor time are the child's own figures, while the peak memory below is what
        // runChild reports for the process.
        sample.wall = figures.seconds;
        sample.cpu = figures.cpuChecked;
        sample.firstToLastByte = figures.firstToLastByte;
        sample.progressPerSecond = figures.progressBlocks / figures.seconds;
        sample.maxRssKiB = static_cast<double>(run.maxRssKiB);
        sample.rssOverIdleKiB = static_cast<double>(figures.rssPeakKiB - figures.rssIdleKiB);
        sample.minorFaults = static_cast<double>(figures.minorFaults);
        sample.waitAfterLastByte = figures.waitAfterLastByte;
        sample.digest = figures.digest;
        discard(folder);
        return sample;
    }

    // curl from the same server, resuming with -C - when held bytes are already in its output.
    Sample curl(const fs::path& file, std::int64_t held) {
        const fs::path folder = freshFolder(work_ / "curl");
        const fs::path output = folder / file.filename();
        const std::int64_t total = size(file);
        if (held > 0) prefill(file, output, held);
        // The body goes to the file, which leaves standard output to the two times that -w prints.
        std::vector<std::string> argv = {"curl", "-s", "-S", "--cacert", ca_, "-o", output.string(),
                                         "-w", "%{time_starttransfer} %{time_total}"};
        // With "-C -" curl takes the offset from the size of the output file, so the prefilled
        // bytes decide where it resumes.
        if (held > 0) argv.insert(argv.end(), {"-C", "-"});
        argv.push_back(url(file));
        const ChildRun run = runChild(argv, true);
        const auto times = words(run.output);
        // curl exits with success for an HTTP error page too, so the size is compared as well. The
        // exit is tested first, so a failed run does not reach the size lookup.
        if (!run.exitedCleanly || size(output) != total || times.size() != 2)
            throw std::runtime_error("curl's download failed");
        Sample sample = logged(total, held);
        sample.wall = run.wallSeconds;
        sample.cpu = run.cpuSeconds;
        // Total time less the time to the first byte: "0.012 1.512" gives 1.5 s, without
        // connection and handshake.
        sample.firstToLastByte = std::stod(times[1]) - std::stod(times[0]);
        sample.minorFaults = static_cast<double>(run.minorFaults);
        // The installer flushes its part file when the transfer completes; curl never does. The
        // flush alone, as sync(1) does it, shows how much of a gap that is.
        const ChildRun flush = runChild({"sync", output.string()}, false);
        if (!flush.exitedCleanly) throw std::runtime_error("sync of curl's file failed");
        sample.flushWall = flush.wallSeconds;
        // The two processes ran one after the other, so their times add up; the plain figures
        // above stay free of the flush.
        sample.wallWithFlush = run.wallSeconds + flush.wallSeconds;
        sample.cpuWithFlush = run.cpuSeconds + flush.cpuSeconds;
        discard(folder);
        return sample;
    }

    // fileDigest of the image alone, in a child process of the side's build.
    double hashSeconds(const Side& side, const std::string& digest) {
        // The child prints a line such as "seconds=1.250000 digest=…". Both words must be there
        // and the digest must match, so a build that hashes faster but wrongly is not timed.
        const ChildRun run = runChild({side.program, "hash", "--file", image_.string()}, true);
        const auto figures = words(run.output);
        if (!run.exitedCleanly || figures.size() != 2 || figures[1] != "digest=" + digest)
            throw std::runtime_error("the " + side.name + "'s fileDigest disagrees with this one's");
        return std::stod(figures[0].substr(figures[0].find('=') + 1));
    }

    std::string url(const fs::path& file) const {
        return platform::appendingPathComponent(base_, file.filename().string());
    }

    const fs::path& image() const { return image_; }
    const fs::path& small() const { return small_; }
    const std::vector<Side>& sides() const { return sides_; }

private:
    // Matches the download just finished with the next logged request. With 1000 bytes in total
    // and 400 held, the server must have sent 600. A wrong byte count throws, whereas a wrong
    // range or status is merely recorded, to show up later as a failed row.
    Sample logged(std::int64_t total, std::int64_t held) {
        const LoggedRequest request = log_.next();
        if (request.bodyBytes != total - held)
            throw std::runtime_error("the server sent " + std::to_string(request.bodyBytes) + " bytes, not " +
                                     std::to_string(total - held));
        Sample sample;
        sample.range = request.range;
        // A resume must be answered with 206 Partial Content, a full download with 200.
        sample.rangeAsExpected = request.range == expectedRange(held) && request.status == (held > 0 ? 206 : 200);
        return sample;
    }

    const std::string base_;
    const std::string ca_;
    const fs::path image_;
    const fs::path small_;
    const fs::path work_;
    AccessLog log_;
    // Filled in the constructor and unchanged afterwards, so the reference from sides() stays
    // valid as long as the Bench does.
    std::vector<Side> sides_;
};

// Download figures of every side and of curl over the rounds, each going first in turn.
struct Downloads {
    std::vector<std::vector<Sample>> sides;  // in the order of Bench::sides
    std::vector<Sample> peer;
};

Downloads downloads(Bench& bench, std::int64_t held, const std::string& digest) {
    const std::size_t count = bench.sides().size();
    Downloads result{std::vector<std::vector<Sample>>(count), {}};
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn <= count; ++turn) {
            // The index equal to count stands for curl. With a baseline, count is 2: round 0 runs
            // 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. Drift in the machine's speed
            // is thus spread over the contenders.
            const std::size_t which = (static_cast<std::size_t>(round) + turn) % (count + 1);
            if (which == count) {
                result.peer.push_back(bench.curl(bench.image(), held));
                continue;
            }
            Sample sample = bench.installer(bench.sides()[which], bench.image(), held);
            // The digest comes from the child, so this also proves that a resumed run hashed the
            // held bytes and not just the new ones.
            if (sample.digest != digest)
                throw std::runtime_error("the " + bench.sides()[which].name + "'s part file hashes wrong");
            result.sides[which].push_back(std::move(sample));
        }
    }
    return result;
}

// The scale is applied before plus, so plus has to be in the scaled unit. It shifts the median,
// minimum and maximum alike and leaves the width of the spread as it was.
Spread spreadOf(const std::vector<Sample>& samples, double Sample::*field, double scale = 1, double plus = 0) {
    std::vector<double> values;
    for (const auto& sample : samples) values.push_back(sample.*field * scale + plus);
    // Qualified because the function of the same name here would otherwise hide the one that takes
    // plain numbers.
    return bench::spreadOf(values);
}

// The installer's row with its goal (none: a figure for the record), then the baseline's figure
// beside the same peer.
void sideRows(const std::vector<Side>& sides, const std::string& what, const std::vector<Spread>& mine,
              const Spread& peer, const std::string& peerName, const char* pattern, const char* unit,
              std::optional<double> goal, bool atMost = true) {
    // The first entry of mine belongs to this build, and mine must be as long as sides and in the
    // same order.
    if (goal) {
        ratioRow(what, mine.front(), peer, peerName, pattern, unit, *goal, atMost);
    } else {
        tableLine(what, spreadText(mine.front(), pattern, unit), spreadText(peer, pattern, unit) + " " + peerName,
                  format("%.3f", mine.front().median / peer.median), "-", "info");
    }
    // Starts behind this build, so nothing is printed without a baseline. The peer's column stays
    // "-" because its figure is in the row above.
    for (std::size_t which = 1; which < sides.size(); ++which)
        tableLine("  " + sides[which].name + " (before)", spreadText(mine[which], pattern, unit), "-",
                  format("%.3f", mine[which].median / peer.median), "-", "info");
}

// Has no plus, since the cost of a separate digest is added to the peer and not to the installer,
// which hashes while it downloads.
std::vector<Spread> spreadsOf(const std::vector<std::vector<Sample>>& sides, double Sample::*field, double scale = 1) {
    std::vector<Spread> result;
    for (const auto& samples : sides) result.push_back(spreadOf(samples, field, scale));
    return result;
}

// `openssl speed` prints its figures in 1000s of bytes per second, the last line being
// "sha256  1234567.89k".
double opensslSpeedBytesPerSecond() {
    const ChildRun run = runChild({"openssl", "speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "3"}, true, true);
    const auto fields = words(run.output);
    if (!run.exitedCleanly || fields.empty()) throw std::runtime_error("openssl speed gave no figure");
    // "1234567.89k" loses its suffix and is multiplied by 1000, giving 1234567890 bytes per
    // second. The check for an empty list above is what makes back() valid.
    std::string figure = fields.back();
    if (!figure.empty() && figure.back() == 'k') figure.pop_back();
    return std::stod(figure) * 1000;
}

}  // namespace

// The clock starts inside the process, so launching the child is not part of the figure.
// hashSeconds expects exactly these two words in this order, so the format must change on both
// sides together, and a baseline build has to print it too.
int hashCommand(const Options& options) {
    const std::string file = option(options, "file");
    const double start = steadySeconds();
    const std::string digest = fileDigest(file);
    std::printf("seconds=%.6f digest=%s\n", steadySeconds() - start, digest.c_str());
    return 0;
}

int compareCommand(const Options& options) {
    // Read before the bench puts any load of its own on the machine.
    const std::string loadAtStart = loadAverage();
    Bench bench(options);
    const std::vector<Side>& sides = bench.sides();
    const std::int64_t total = bench.size(bench.image());
    const std::int64_t half = total / 2;

    // Reading both files once puts them in the page cache, for the server and for the hashing.
    std::fprintf(stderr, "warming the page cache…\n");
    // The two digests are also the reference against which later downloads and hash runs are
    // checked.
    const std::string imageDigest = fileDigest(bench.image());
    const std::string smallDigest = fileDigest(bench.small());

    std::fprintf(stderr, "downloads of %s, %d rounds each…\n", bench.image().filename().c_str(), rounds);
    const Downloads full = downloads(bench, 0, imageDigest);
    std::fprintf(stderr, "resumed downloads from byte %lld…\n", static_cast<long long>(half));
    const Downloads resumed = downloads(bench, half, imageDigest);

    std::fprintf(stderr, "hashing…\n");
    std::vector<std::vector<double>> hashRates(sides.size());
    // The sides alternate within a round, so a slow spell touches them both. Bytes over seconds
    // over 1e9 gives GB/s: 2e9 bytes in 1.6 s are 1.25.
    for (int round = 0; round < rounds; ++round)
        for (std::size_t which = 0; which < sides.size(); ++which)
            hashRates[which].push_back(static_cast<double>(total) / bench.hashSeconds(sides[which], imageDigest) / 1e9);
    const double speedLimit = opensslSpeedBytesPerSecond();
    std::vector<double> dgstRates;
    std::vector<double> dgstCpu;
    std::vector<double> dgstFaults;
    for (int round = 0; round < rounds; ++round) {
        const ChildRun run = runChild({"openssl", "dgst", "-sha256", bench.image().string()}, true);
        // openssl prints more than the digest on its line, hence a search and not a comparison.
        if (!run.exitedCleanly || run.output.find(imageDigest) == std::string::npos)
            throw std::runtime_error("openssl dgst disagrees with fileDigest");
        dgstRates.push_back(static_cast<double>(total) / run.wallSeconds / 1e9);
        // Time and faults are kept besides the rate because they are added to curl's below, to
        // make a peer that also downloads and checks.
        dgstCpu.push_back(run.cpuSeconds);
        dgstFaults.push_back(static_cast<double>(run.minorFaults));
    }

    std::fprintf(stderr, "peak memory of download and check of %s…\n", bench.small().filename().c_str());
    std::vector<Sample> small;
    // Just this build and no held bytes: these samples serve the memory comparison alone.
    for (int round = 0; round < rounds; ++round) small.push_back(bench.installer(sides.front(), bench.small(), 0));
    if (!std::all_of(small.begin(), small.end(), [&](const Sample& sample) { return sample.digest == smallDigest; }))
        throw std::runtime_error("a downloaded file hashes wrong");

    const std::vector<Sample>& mine = full.sides.front();
    const Spread largeRss = spreadOf(mine, &Sample::maxRssKiB);
    const Spread smallRss = spreadOf(small, &Sample::maxRssKiB);
    // KiB to MiB: medians of 40960 and 38912 KiB differ by 2 MiB. Memory that does not depend on
    // the file's size gives a value near zero, possibly a negative one.
    const double rssDifferenceMiB = (largeRss.median - smallRss.median) / 1024;
    double worstProgress = 0;
    // The maximum, so that one run with too many progress blocks is enough to miss the goal.
    for (const auto& sample : mine) worstProgress = std::max(worstProgress, sample.progressPerSecond);
    const auto rangesHeld = [](const std::vector<Sample>& samples) {
        return std::all_of(samples.begin(), samples.end(), [](const Sample& sample) { return sample.rangeAsExpected; });
    };
    const Spread wait = spreadOf(mine, &Sample::waitAfterLastByte, 1000);
    const std::string size = format("%.0f MiB", static_cast<double>(total) / 1048576);

    // The table goes to standard output and the progress messages to standard error, so
    // redirecting the output yields the table alone.
    std::printf("\nThe download and the check beside curl and OpenSSL, %s image (%d runs each, median (min-max); "
                "load average %s at start, %s at end)\n\n",
                size.c_str(), rounds, loadAtStart.c_str(), loadAverage().c_str());
    tableHeader();
    sideRows(sides, "first to last byte of the body, wall time", spreadsOf(full.sides, &Sample::firstToLastByte),
             spreadOf(full.peer, &Sample::firstToLastByte), "curl -o", "%.3f", "s", firstToLastTarget, true);
    // No goal here, because the installer's time includes a flush that curl's does not; the
    // reference row below adds it to curl.
    sideRows(sides, "download + final fsync, wall time", spreadsOf(full.sides, &Sample::wall),
             spreadOf(full.peer, &Sample::wall), "curl -o", "%.3f", "s", std::nullopt);
    tableLine("  reference: curl -o, then sync(1) of its file", "-",
              spreadText(spreadOf(full.peer, &Sample::wallWithFlush), "%.3f", "s") + " curl+sync",
              format("%.3f", spreadOf(mine, &Sample::wall).median / spreadOf(full.peer, &Sample::wallWithFlush).median),
              "-", "info");
    // The check is hashed during the download, so its processor time counts there: beside curl's
    // download and OpenSSL's digest of the whole file (a resumed run reads back what it held too).
    const double dgstCpuMedian = bench::spreadOf(dgstCpu).median;
    // The median digest time is added to each curl run: 0.8 s of download and 1.1 s of digest make
    // 1.9 s for the peer.
    sideRows(sides, "download and check, CPU time (user+sys)", spreadsOf(full.sides, &Sample::cpu),
             spreadOf(full.peer, &Sample::cpu, 1, dgstCpuMedian), "curl -o + dgst", "%.3f", "s", cpuTarget, true);
    // The installer starts writeback of what it has hashed, in its own processor time; curl leaves
    // that to the kernel's flusher threads, unless sync(1) asks for it.
    const Spread flushedCpu = spreadOf(full.peer, &Sample::cpuWithFlush, 1, dgstCpuMedian);
    tableLine("  reference: curl -o, sync(1) of its file, dgst", "-",
              spreadText(flushedCpu, "%.3f", "s") + " with sync",
              format("%.3f", spreadOf(mine, &Sample::cpu).median / flushedCpu.median), "-", "info");
    // Faults are shown in thousands, so the digest's median is scaled by 1e-3 before it is added.
    sideRows(sides, "download and check, minor page faults", spreadsOf(full.sides, &Sample::minorFaults, 1e-3),
             spreadOf(full.peer, &Sample::minorFaults, 1e-3, bench::spreadOf(dgstFaults).median * 1e-3),
             "curl -o + dgst", "%.1f", "k", std::nullopt);
    tableRow("wait from the last byte to the install stage", spreadText(wait, "%.1f", "ms"), "-", "-",
             format("< %.0f ms", waitTargetMs), wait.median < waitTargetMs);
    sideRows(sides, "resume from half way, wall time", spreadsOf(resumed.sides, &Sample::wall),
             spreadOf(resumed.peer, &Sample::wall), "curl -C -", "%.3f", "s", resumeTarget, true);
    sideRows(sides, "resume from half way and check, CPU time (user+sys)", spreadsOf(resumed.sides, &Sample::cpu),
             spreadOf(resumed.peer, &Sample::cpu, 1, dgstCpuMedian), "curl -C - + dgst", "%.3f", "s", resumeCpuTarget,
             true);
    // Shows the range of the last round, but passes only if the requests of all rounds were as
    // expected.
    tableRow("resume request starts at the bytes held", resumed.sides.front().back().range,
             resumed.peer.back().range + " curl -C -", "-", "= held", rangesHeld(resumed.sides.front()));
    tableRow("full download asks for no range", mine.back().range, full.peer.back().range + " curl", "-", "none",
             rangesHeld(mine));
    std::vector<Spread> hashSpreads;
    for (const auto& rates : hashRates) hashSpreads.push_back(bench::spreadOf(rates));
    // The single openssl figure serves as median, minimum and maximum, a spread of no width. The
    // final false turns the goal into a minimum.
    sideRows(sides, "hashing alone (fileDigest), throughput", hashSpreads,
             {speedLimit / 1e9, speedLimit / 1e9, speedLimit / 1e9}, "openssl speed", "%.3f", "GB/s", hashTarget,
             false);
    tableLine("  reference: openssl dgst -sha256 FILE", "-", spreadText(bench::spreadOf(dgstRates), "%.3f", "GB/s"),
              format("%.3f", hashSpreads.front().median / bench::spreadOf(dgstRates).median), "-", "info");
    const std::vector<Spread> overIdle = spreadsOf(full.sides, &Sample::rssOverIdleKiB, 1.0 / 1024);
    tableRow("peak RSS during download and check, over idle", spreadText(overIdle.front(), "%.2f", "MiB"), "-", "-",
             format("<= %.1f MiB", rssOverIdleTargetMiB), overIdle.front().median <= rssOverIdleTargetMiB);
    // Written out here because sideRows divides by a peer's median, and this figure has no peer.
    for (std::size_t which = 1; which < sides.size(); ++which)
        tableLine("  " + sides[which].name + " (before)", spreadText(overIdle[which], "%.2f", "MiB"), "-", "-", "-",
                  "info");
    tableRow("peak RSS, download+check, " + size + " minus 64 MiB", format("%.2f MiB", rssDifferenceMiB),
             format("%.1f", largeRss.median / 1024) + " vs " + format("%.1f MiB", smallRss.median / 1024), "-",
             format("< %.0f MiB", rssTargetMiB), rssDifferenceMiB < rssTargetMiB);
    tableRow("unforced progress blocks per second (worst)", format("%.2f /s", worstProgress), "-", "-",
             format("<= %.0f /s", progressTarget), worstProgress <= progressTarget);
    // Decimal megabytes over the whole wall time, so the installer's figure includes its final
    // flush.
    std::printf("\n      download throughput installer %.0f MB/s, curl %.0f MB/s (medians)\n",
                static_cast<double>(total) / spreadOf(mine, &Sample::wall).median / 1e6,
                static_cast<double>(total) / spreadOf(full.peer, &Sample::wall).median / 1e6);
    // A missed goal shows in the table and does not change this result; failed measurements leave
    // by exception.
    return 0;
}

}  // namespace bench
