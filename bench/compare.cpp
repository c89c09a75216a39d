#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_platform.h"
#include "bench/child.h"
#include "bench/commands.h"
#include "platform/files.h"
#include "platform/url.h"
#include "verify/digest.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr int rounds = 3;
constexpr double wallTarget = 1.05;
constexpr double cpuTarget = 1.2;
constexpr double hashTarget = 0.9;
constexpr double rssTargetMiB = 4;
constexpr double progressTarget = 4;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// The key=value line that `installer-bench fetch` prints.
struct FetchFigures {
    double seconds = 0;
    double cpu = 0;
    int progressBlocks = 0;
    std::int64_t received = 0;
    std::int64_t startOffset = 0;
    std::string digest;
};

FetchFigures parseFetch(const std::string& line) {
    FetchFigures figures;
    for (const auto& word : words(line)) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        if (key == "seconds") figures.seconds = std::stod(value);
        if (key == "cpu") figures.cpu = std::stod(value);
        if (key == "progress_blocks") figures.progressBlocks = std::stoi(value);
        if (key == "received") figures.received = std::stoll(value);
        if (key == "start_offset") figures.startOffset = std::stoll(value);
        if (key == "digest") figures.digest = value;
    }
    return figures;
}

// One request as the server logged it: log_format "$status $body_bytes_sent $http_range".
struct LoggedRequest {
    int status = 0;
    std::int64_t bodyBytes = 0;
    std::string range;  // "-" when the request had none
};

// The server's access log, read one finished request at a time.
class AccessLog {
public:
    explicit AccessLog(fs::path path) : path_(std::move(path)) {}

    // The next request the server has finished; the server logs a request just after its last
    // byte went out, so this waits a moment for it.
    LoggedRequest next() {
        for (int attempt = 0; attempt < 500; ++attempt) {
            std::ifstream in(path_);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() > consumed_) {
                const auto fields = words(lines[consumed_++]);
                if (fields.size() != 3) throw std::runtime_error("unexpected access log line");
                return {std::stoi(fields[0]), std::stoll(fields[1]), fields[2]};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the server logged no request");
    }

private:
    fs::path path_;
    std::size_t consumed_ = 0;
};

std::string expectedRange(std::int64_t held) {
    return held > 0 ? "bytes=" + std::to_string(held) + "-" : "-";
}

// The first `bytes` of source as a new file at destination, flushed, as an earlier run leaves it.
void prefill(const fs::path& source, const fs::path& destination, std::int64_t bytes) {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    for (std::int64_t left = bytes; left > 0;) {
        const auto piece = static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
        if (!in.read(buffer.data(), piece) || !out.write(buffer.data(), piece)) throw std::runtime_error("could not prefill");
        left -= piece;
    }
    out.close();
    ::sync();
}

// A fresh, empty folder.
fs::path freshFolder(const fs::path& path) {
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// The folder and its 1 GiB gone, and the disk quiet again before the next run.
void discard(const fs::path& folder) {
    fs::remove_all(folder);
    ::sync();
}

struct Sample {
    double wall = 0;
    double flushWall = 0;      // curl only: sync(1) of its file afterwards
    double wallWithFlush = 0;  // curl only: both
    double cpu = 0;
    double progressPerSecond = 0;
    std::string range;
    bool rangeAsExpected = false;
    long maxRssKiB = 0;
    std::string digest;
};

class Bench {
public:
    explicit Bench(const Options& options)
        : base_(option(options, "base")),
          ca_(option(options, "ca")),
          image_(option(options, "image")),
          small_(option(options, "small")),
          work_(option(options, "work")),
          log_(option(options, "log")),
          self_(fs::read_symlink("/proc/self/exe").string()) {}

    std::int64_t size(const fs::path& file) const {
        const auto bytes = platform::files::sizeOf(file);
        if (!bytes || *bytes <= 0) throw std::runtime_error("no file at " + file.string());
        return *bytes;
    }

    // The installer's own transfer path in a child process: held bytes already in the part file.
    Sample installer(const fs::path& file, std::int64_t held, bool hash) {
        const fs::path folder = freshFolder(work_ / "installer");
        const std::string name = file.filename().string();
        const std::int64_t total = size(file);
        if (held > 0) prefill(file, folder / (name + ".part"), held);
        std::vector<std::string> argv = {self_, "fetch", "--base", base_, "--ca", ca_, "--work", folder.string(),
                                         "--name", name, "--total", std::to_string(total)};
        if (hash) argv.emplace_back("--hash");
        const ChildRun run = runChild(argv, true);
        if (!run.exitedCleanly) throw std::runtime_error("the installer's download of " + name + " failed");
        const FetchFigures figures = parseFetch(run.output);
        if (figures.received != total || figures.startOffset != held || size(folder / (name + ".part")) != total)
            throw std::runtime_error("the installer's part file of " + name + " is incomplete");
        Sample sample = logged(total, held);
        sample.wall = figures.seconds;
        sample.cpu = figures.cpu;
        sample.progressPerSecond = figures.progressBlocks / figures.seconds;
        sample.maxRssKiB = run.maxRssKiB;
        sample.digest = figures.digest;
        if (held > 0 && !hash) resumedDigest_ = fileDigest(folder / (name + ".part"));
        discard(folder);
        return sample;
    }

    // curl from the same server, resuming with -C - when held bytes are already in its output.
    Sample curl(const fs::path& file, std::int64_t held) {
        const fs::path folder = freshFolder(work_ / "curl");
        const fs::path output = folder / file.filename();
        const std::int64_t total = size(file);
        if (held > 0) prefill(file, output, held);
        std::vector<std::string> argv = {"curl", "-s", "-S", "--cacert", ca_, "-o", output.string()};
        if (held > 0) argv.insert(argv.end(), {"-C", "-"});
        argv.push_back(url(file));
        const ChildRun run = runChild(argv, false);
        if (!run.exitedCleanly || size(output) != total) throw std::runtime_error("curl's download failed");
        Sample sample = logged(total, held);
        sample.wall = run.wallSeconds;
        sample.cpu = run.cpuSeconds;
        // The installer flushes its part file when the transfer completes; curl never does. The
        // flush alone, as sync(1) does it, shows how much of a gap that is.
        const ChildRun flush = runChild({"sync", output.string()}, false);
        if (!flush.exitedCleanly) throw std::runtime_error("sync of curl's file failed");
        sample.flushWall = flush.wallSeconds;
        sample.wallWithFlush = run.wallSeconds + flush.wallSeconds;
        discard(folder);
        return sample;
    }

    std::string url(const fs::path& file) const {
        return platform::appendingPathComponent(base_, file.filename().string());
    }

    const fs::path& image() const { return image_; }
    const fs::path& small() const { return small_; }
    const std::string& resumedDigest() const { return resumedDigest_; }

private:
    Sample logged(std::int64_t total, std::int64_t held) {
        const LoggedRequest request = log_.next();
        if (request.bodyBytes != total - held)
            throw std::runtime_error("the server sent " + std::to_string(request.bodyBytes) + " bytes, not " +
                                     std::to_string(total - held));
        Sample sample;
        sample.range = request.range;
        sample.rangeAsExpected = request.range == expectedRange(held) && request.status == (held > 0 ? 206 : 200);
        return sample;
    }

    const std::string base_;
    const std::string ca_;
    const fs::path image_;
    const fs::path small_;
    const fs::path work_;
    AccessLog log_;
    const std::string self_;
    std::string resumedDigest_;
};

// Download figures of both sides over the rounds, each side going first in turn.
struct Pair {
    std::vector<Sample> installer;
    std::vector<Sample> peer;
};

Pair downloads(Bench& bench, std::int64_t held) {
    Pair pair;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            pair.installer.push_back(bench.installer(bench.image(), held, false));
            pair.peer.push_back(bench.curl(bench.image(), held));
        } else {
            pair.peer.push_back(bench.curl(bench.image(), held));
            pair.installer.push_back(bench.installer(bench.image(), held, false));
        }
    }
    return pair;
}

double medianOf(const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const auto& sample : samples) values.push_back(sample.*field);
    return median(values);
}

std::string runsOf(const std::vector<Sample>& samples, double Sample::*field, const char* unit) {
    std::string text;
    char piece[32];
    for (const auto& sample : samples) {
        std::snprintf(piece, sizeof piece, "%s%.3f", text.empty() ? "" : " ", sample.*field);
        text += piece;
    }
    return text + " " + unit;
}

// Seconds of wall time for one call.
double timed(const std::function<void()>& work) {
    const double start = steadySeconds();
    work();
    return steadySeconds() - start;
}

// `openssl speed` prints its figures in 1000s of bytes per second, the last line being
// "sha256  1234567.89k".
double opensslSpeedBytesPerSecond() {
    const ChildRun run = runChild({"openssl", "speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "3"}, true, true);
    const auto fields = words(run.output);
    if (!run.exitedCleanly || fields.empty()) throw std::runtime_error("openssl speed gave no figure");
    std::string figure = fields.back();
    if (!figure.empty() && figure.back() == 'k') figure.pop_back();
    return std::stod(figure) * 1000;
}

const char* verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

void line(const char* what, const std::string& mine, const std::string& peer, const std::string& ratio,
          const std::string& target, const char* result) {
    std::printf("%-44s %-18s %-34s %-7s %-9s %s\n", what, mine.c_str(), peer.c_str(), ratio.c_str(), target.c_str(),
                result);
}

void row(const char* what, const std::string& mine, const std::string& peer, const std::string& ratio,
         const std::string& target, bool pass) {
    line(what, mine, peer, ratio, target, verdict(pass));
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

void ratioRow(const char* what, double mine, double peer, const char* peerName, const char* unit, double target,
              bool atMost) {
    const double ratio = mine / peer;
    const std::string unitText = std::string(" ") + unit;
    row(what, format("%.3f", mine) + unitText, format("%.3f", peer) + unitText + " " + peerName,
        format("%.3f", ratio), (atMost ? "<= " : ">= ") + format("%.2f", target),
        atMost ? ratio <= target : ratio >= target);
}

// A figure for reading the others by, with no target of its own.
void referenceRow(const char* what, const std::string& mine, double peer, const char* peerText, double ratio) {
    line(what, mine, format("%.3f", peer) + " " + peerText, format("%.3f", ratio), "-", "info");
}

}  // namespace

int compareCommand(const Options& options) {
    const std::string loadAtStart = loadAverage();
    Bench bench(options);
    const std::int64_t total = bench.size(bench.image());
    const std::int64_t half = total / 2;
    const double gigabytes = static_cast<double>(total) / 1e9;

    // Reading both files once puts them in the page cache, for the server and for the hashing.
    std::fprintf(stderr, "warming the page cache…\n");
    const std::string imageDigest = fileDigest(bench.image());
    const std::string smallDigest = fileDigest(bench.small());

    std::fprintf(stderr, "downloads of %s, %d rounds each…\n", bench.image().filename().c_str(), rounds);
    const Pair full = downloads(bench, 0);
    std::fprintf(stderr, "resumed downloads from byte %lld…\n", static_cast<long long>(half));
    const Pair resumed = downloads(bench, half);
    if (bench.resumedDigest() != imageDigest) throw std::runtime_error("the installer's resumed part file is damaged");

    std::fprintf(stderr, "hashing…\n");
    std::vector<double> hashSeconds;
    for (int round = 0; round < rounds; ++round) {
        std::string digest;
        hashSeconds.push_back(timed([&] { digest = fileDigest(bench.image()); }));
        if (digest != imageDigest) throw std::runtime_error("fileDigest is not stable");
    }
    const double speedLimit = opensslSpeedBytesPerSecond();
    std::vector<double> dgstSeconds;
    for (int round = 0; round < rounds; ++round) {
        const ChildRun run = runChild({"openssl", "dgst", "-sha256", bench.image().string()}, true);
        if (!run.exitedCleanly || run.output.find(imageDigest) == std::string::npos)
            throw std::runtime_error("openssl dgst disagrees with fileDigest");
        dgstSeconds.push_back(run.wallSeconds);
    }

    std::fprintf(stderr, "peak memory of download and hash…\n");
    const Sample smallRun = bench.installer(bench.small(), 0, true);
    const Sample largeRun = bench.installer(bench.image(), 0, true);
    if (smallRun.digest != smallDigest || largeRun.digest != imageDigest)
        throw std::runtime_error("a downloaded file hashes wrong");

    const double hashRate = static_cast<double>(total) / median(hashSeconds);
    const double dgstRate = static_cast<double>(total) / median(dgstSeconds);
    const double rssDifferenceMiB = static_cast<double>(largeRun.maxRssKiB - smallRun.maxRssKiB) / 1024;
    double worstProgress = 0;
    for (const auto& sample : full.installer) worstProgress = std::max(worstProgress, sample.progressPerSecond);
    const auto rangesHeld = [](const std::vector<Sample>& samples) {
        return std::all_of(samples.begin(), samples.end(), [](const Sample& sample) { return sample.rangeAsExpected; });
    };

    std::printf("\nInstaller hot paths beside standard tools, %.3f GB image (%d runs each, medians; load average "
                "%s at start, %s at end)\n\n",
                gigabytes, rounds, loadAtStart.c_str(), loadAverage().c_str());
    line("measure", "installer", "peer (same run)", "ratio", "target", "result");
    ratioRow("download, wall time", medianOf(full.installer, &Sample::wall), medianOf(full.peer, &Sample::wall), "curl",
             "s", wallTarget, true);
    ratioRow("download, CPU time (user+sys)", medianOf(full.installer, &Sample::cpu), medianOf(full.peer, &Sample::cpu),
             "curl", "s", cpuTarget, true);
    referenceRow("  reference: curl, then sync(1) of its file", "-", medianOf(full.peer, &Sample::wallWithFlush),
                 "s curl+sync",
                 medianOf(full.installer, &Sample::wall) / medianOf(full.peer, &Sample::wallWithFlush));
    ratioRow("resume from half way, wall time", medianOf(resumed.installer, &Sample::wall),
             medianOf(resumed.peer, &Sample::wall), "curl -C -", "s", wallTarget, true);
    ratioRow("resume from half way, CPU time (user+sys)", medianOf(resumed.installer, &Sample::cpu),
             medianOf(resumed.peer, &Sample::cpu), "curl -C -", "s", cpuTarget, true);
    referenceRow("  reference: curl -C -, then sync(1)", "-", medianOf(resumed.peer, &Sample::wallWithFlush),
                 "s curl+sync",
                 medianOf(resumed.installer, &Sample::wall) / medianOf(resumed.peer, &Sample::wallWithFlush));
    row("resume request starts at the bytes held", resumed.installer.back().range,
        resumed.peer.back().range + " curl -C -", "-", "= held", rangesHeld(resumed.installer));
    row("full download asks for no range", full.installer.back().range, full.peer.back().range + " curl", "-",
        "none", rangesHeld(full.installer));
    ratioRow("hashing job (fileDigest), throughput", hashRate / 1e9, speedLimit / 1e9, "openssl speed", "GB/s",
             hashTarget, false);
    referenceRow("  reference: openssl dgst -sha256 FILE", "-", dgstRate / 1e9, "GB/s openssl dgst",
                 hashRate / dgstRate);
    row("peak RSS, download+hash, 1 GiB minus 64 MiB", format("%.2f MiB", rssDifferenceMiB),
        format("%.1f", static_cast<double>(largeRun.maxRssKiB) / 1024) + " vs " +
            format("%.1f MiB", static_cast<double>(smallRun.maxRssKiB) / 1024),
        "-", format("< %.0f MiB", rssTargetMiB), rssDifferenceMiB < rssTargetMiB);
    row("unforced progress blocks per second (worst)", format("%.2f /s", worstProgress), "-", "-",
        format("<= %.0f /s", progressTarget), worstProgress <= progressTarget);

    std::printf("\nruns: download installer %s, curl %s\n", runsOf(full.installer, &Sample::wall, "s").c_str(),
                runsOf(full.peer, &Sample::wall, "s").c_str());
    std::printf("      download CPU installer %s, curl %s\n", runsOf(full.installer, &Sample::cpu, "s").c_str(),
                runsOf(full.peer, &Sample::cpu, "s").c_str());
    std::printf("      resume installer %s, curl -C - %s\n", runsOf(resumed.installer, &Sample::wall, "s").c_str(),
                runsOf(resumed.peer, &Sample::wall, "s").c_str());
    std::printf("      resume CPU installer %s, curl -C - %s\n", runsOf(resumed.installer, &Sample::cpu, "s").c_str(),
                runsOf(resumed.peer, &Sample::cpu, "s").c_str());
    std::printf("      sync(1) after curl %s, after curl -C - %s\n", runsOf(full.peer, &Sample::flushWall, "s").c_str(),
                runsOf(resumed.peer, &Sample::flushWall, "s").c_str());
    std::printf("      download throughput installer %.0f MB/s, curl %.0f MB/s\n",
                static_cast<double>(total) / medianOf(full.installer, &Sample::wall) / 1e6,
                static_cast<double>(total) / medianOf(full.peer, &Sample::wall) / 1e6);
    std::printf("      progress blocks per second %s\n", runsOf(full.installer, &Sample::progressPerSecond, "/s").c_str());
    return 0;
}

}  // namespace bench
