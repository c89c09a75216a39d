/*
 * Times the installer from its start to its first tool call, beside curl, sync and openssl doing
 * the same job in sequence, and compares a single manifest request made by each. For each image,
 * endToEndCommand computes the digest, publishes a manifest, and then lets the contenders take
 * turns over the rounds. The manifest must be in place before the first run, since both ways of
 * doing the job fetch it. EndToEnd starts the child processes and throws when one fails, so the
 * table is printed after complete measurements. manifestCommand is the program that the manifest
 * measurement starts as its child.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_platform.h"
#include "bench/child.h"
#include "bench/commands.h"
#include "bench/table.h"
#include "platform/http_curl.h"
#include "platform/url.h"
#include "tools/tool_support.h"
#include "verify/digest.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr int rounds = 5;
// Ratio of medians: the installer may take at most 60% of the time the separate tools need
// together.
constexpr double endToEndGoal = 0.60;
// Also a ratio: up to twice curl's time for the same request.
constexpr double handshakeGoal = 2;
// Limits the wait for one start of the installer, not the whole bench.
constexpr double giveUpSeconds = 600;
constexpr const char* systemTrustFolder = "/etc/ssl/certs";

// A release of the image as the publishing tool writes it: both processors get the same build.
void publish(const fs::path& downloads, const fs::path& image, const std::string& digest) {
    const std::string entry = "{\"name\": \"" + image.filename().string() +
                              "\", \"size\": " + std::to_string(fs::file_size(image)) + ", \"sha256\": \"" + digest +
                              "\"}";
    // The temporary stream is closed at the end of this statement, so the manifest is complete
    // when publish returns. It replaces the previous image's, so the runs with one image must be
    // over before the next is published.
    std::ofstream(downloads / "latest.json") << "{\"version\": \"bench\", \"files\": {\"arm64\": " << entry
                                             << ", \"x86_64\": " << entry << "}}\n";
}

// Keeps its working folders under fixed names in work_, so its measurements have to run one at a
// time.
class EndToEnd {
public:
    explicit EndToEnd(const Options& options)
        : base_(option(options, "base")),
          ca_(option(options, "ca")),
          downloads_(fs::path(option(options, "www")) / "downloads"),
          work_(option(options, "work")) {}

    // The installer from its start to its first tool call: the stand-in hdiutil records when it
    // was called and fails, and the installer is then asked to quit. The monotonic clock is the
    // machine's, so the stand-in's time and ours compare directly.
    double installer(const std::string& program, const fs::path& image) {
        // A new home for each start, so that nothing an earlier run stored there, such as a
        // partial download, shortens this one.
        const fs::path home = freshFolder(work_ / "home");
        const fs::path runtime = home / "runtime";
        fs::create_directories(runtime);
        // The XDG specification wants the runtime directory accessible to its owner alone.
        fs::permissions(runtime, fs::perms::owner_all);
        const fs::path calls = work_ / "tool-calls";
        // A record left by the previous run would be read at once and taken for this run's call.
        fs::remove(calls);
        // The offscreen platform lets the Qt program run without a display. The last variable
        // names the file that the loop below waits for.
        Process process({program}, {{"HOME", home.string()},
                                       {"XDG_DATA_HOME", std::nullopt},
                                       {"XDG_RUNTIME_DIR", runtime.string()},
                                       {"QT_QPA_PLATFORM", "offscreen"},
                                       {"BENCH_TOOL_CALLS", calls.string()}});
        double calledAt = 0;
        std::string tool;
        while (calledAt == 0) {
            std::ifstream in(calls);
            // A missing or half-written record fails to parse. The time may have been read without
            // the tool's name, so it is set back to zero and the file is read again.
            if (!(in >> calledAt >> tool)) calledAt = 0;
            if (calledAt == 0 && (!process.running() || steadySeconds() - process.startedAt() > giveUpSeconds))
                throw std::runtime_error("the installer never called a tool for " + image.filename().string());
            // Polling does not blur the result, because the time comes from the record and not
            // from the moment it is noticed.
            if (calledAt == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The process has to be gone before its home folder is removed below.
        process.stop(5);
        // Attaching comes only after the check found the manifest's digest.
        if (tool != "attach") throw std::runtime_error("the installer called hdiutil " + tool + " first");
        discard(home);
        // A start at 1000.25 and a call at 1003.75 give 3.5 s; shutting down is not included.
        return calledAt - process.startedAt();
    }

    // The same job done by standard tools, one after the other, as a careful user does it: the
    // image is on the disk before it is checked.
    double tools(const fs::path& image, const std::string& digest) {
        const fs::path folder = freshFolder(work_ / "tools");
        const fs::path copy = folder / image.filename();
        const std::vector<std::string> curl = {"curl", "-s", "-S", "--capath", systemTrustFolder, "--cacert", ca_};
        std::vector<std::string> manifest = curl;
        manifest.insert(manifest.end(), {"-o", (folder / "latest.json").string(), url("latest.json")});
        std::vector<std::string> download = curl;
        download.insert(download.end(), {"-o", copy.string(), url(image.filename().string())});
        // The command lines are built before the clock starts, so it covers the four processes and
        // nothing else.
        const double start = steadySeconds();
        const ChildRun fetched = runChild(manifest, false);
        const ChildRun downloaded = runChild(download, false);
        const ChildRun flushed = runChild({"sync", copy.string()}, false);
        const ChildRun hashed = runChild({"openssl", "dgst", "-sha256", copy.string()}, true);
        // Read before the results are checked and the folder is removed. The digest check also
        // catches an error page that curl saved while reporting success.
        const double seconds = steadySeconds() - start;
        if (!fetched.exitedCleanly || !downloaded.exitedCleanly || !flushed.exitedCleanly ||
            hashed.output.find(digest) == std::string::npos)
            throw std::runtime_error("the standard tools' download of " + image.filename().string() + " failed");
        discard(folder);
        return seconds;
    }

    // The manifest request as the installer makes it, in a process of its own, and curl's own
    // figure for the same request: connection, handshake and reply.
    double installerManifest(const std::string& self) {
        // A new process has no open connection or TLS session to reuse, so the figure includes the
        // full handshake.
        const ChildRun run = runChild({self, "manifest", "--base", base_, "--ca", ca_}, true);
        std::istringstream in(run.output);
        std::string figure;
        // For "seconds=0.012345", getline consumes the text up to "=" and the extraction then
        // reads the number.
        if (!run.exitedCleanly || !std::getline(in, figure, '=') || !(in >> figure))
            throw std::runtime_error("the installer's manifest request failed");
        return std::stod(figure);
    }

    double curlManifest() {
        // The body is thrown away, which leaves the time as the whole output. It is curl's own
        // measurement, so starting the process is left out, as it is in the installer's figure.
        const ChildRun run = runChild({"curl", "-s", "-S", "--capath", systemTrustFolder, "--cacert", ca_, "-o",
                                       "/dev/null", "-w", "%{time_total}", url("latest.json")},
                                      true);
        if (!run.exitedCleanly) throw std::runtime_error("curl's manifest request failed");
        return std::stod(run.output);
    }

    const fs::path& downloads() const { return downloads_; }

private:
    std::string url(const std::string& name) const { return platform::appendingPathComponent(base_, name); }

    const std::string base_;
    const std::string ca_;
    const fs::path downloads_;
    const fs::path work_;
};

}  // namespace

// Prints the seconds for one manifest request, or returns 1 without output if it fails. The HTTP
// client is created before the clock starts.
int manifestCommand(const Options& options) {
    const auto http = platform::makeCurlHttp(option(options, "ca"));
    platform::Request request;
    request.url = platform::appendingPathComponent(option(options, "base"), "latest.json");
    // The request has to reach the server; an answer from a local cache would leave nothing to
    // measure.
    request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    std::promise<double> completed;
    const double start = steadySeconds();
    http->sharedSession().dataTask(request, [&](std::optional<std::string> body, std::optional<platform::Response>,
                                                std::optional<std::string> error) {
        // The time is taken inside the handler, so waking the waiting thread is not counted, and
        // -1 marks a failure. The handler must run once, as a second set_value would throw.
        completed.set_value(body && !error ? steadySeconds() : -1);
    });
    // Blocks until the handler has delivered, which also keeps the promise it captured by
    // reference alive long enough.
    const double end = completed.get_future().get();
    if (end < 0) return 1;
    std::printf("seconds=%.6f\n", end - start);
    return 0;
}

int endToEndCommand(const Options& options) {
    const std::string loadAtStart = loadAverage();
    EndToEnd bench(options);
    // The manifest child is this program itself, not the installer given in the options.
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    // The installer, and the baseline when one is given, each a turn in every round with the tools.
    std::vector<std::pair<std::string, std::string>> sides{{"installer", option(options, "installer")}};
    if (options.count("baseline")) sides.emplace_back("baseline", option(options, "baseline"));
    // Results for one image; the outer vector follows the order of the sides list above.
    struct Figures {
        std::string size;
        std::vector<std::vector<double>> sides;
        std::vector<double> tools;
    };
    std::vector<Figures> images;
    std::vector<double> installerManifest;
    std::vector<double> curlManifest;
    for (const std::string& name : tools::split(option(options, "images"), ',')) {
        const fs::path image = bench.downloads() / name;
        if (image.extension() != ".dmg") throw std::runtime_error("the installer only accepts a .dmg, not " + name);
        std::fprintf(stderr, "start to first tool call with %s, %d rounds each…\n", name.c_str(), rounds);
        // Also puts the image in the page cache, for the server.
        const std::string digest = fileDigest(image);
        publish(bench.downloads(), image, digest);
        Figures figures{format("%.0f MiB", static_cast<double>(fs::file_size(image)) / 1048576),
                        std::vector<std::vector<double>>(sides.size()), {}};
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t turn = 0; turn <= sides.size(); ++turn) {
                // The index behind the last side stands for the tools. Without a baseline the
                // installer goes first in rounds 0, 2 and 4, and the tools in rounds 1 and 3.
                const std::size_t which = (static_cast<std::size_t>(round) + turn) % (sides.size() + 1);
                if (which == sides.size()) {
                    figures.tools.push_back(bench.tools(image, digest));
                } else {
                    figures.sides[which].push_back(bench.installer(sides[which].second, image));
                }
            }
            // Converted to milliseconds and gathered across the images: two images of five rounds
            // give ten values for the single manifest row.
            installerManifest.push_back(bench.installerManifest(self) * 1000);
            curlManifest.push_back(bench.curlManifest() * 1000);
        }
        images.push_back(std::move(figures));
    }

    std::printf("\nThe whole job beside standard tools: the installer from its start to its first tool call, and "
                "curl (manifest), curl -o (image), sync FILE, openssl dgst -sha256 one after the other (%d runs each, "
                "median (min-max); load average %s at start, %s at end)\n\n",
                rounds, loadAtStart.c_str(), loadAverage().c_str());
    tableHeader();
    for (const Figures& figures : images) {
        const Spread tools = spreadOf(figures.tools);
        ratioRow("start to first tool call, " + figures.size, spreadOf(figures.sides.front()), tools, "tools", "%.3f",
                 "s", endToEndGoal, true);
        // Skips this build, which has its row above. The ratio uses the same tools median, so the
        // two rows compare directly.
        for (std::size_t which = 1; which < sides.size(); ++which) {
            const Spread before = spreadOf(figures.sides[which]);
            tableLine("  " + sides[which].first + " (before)", spreadText(before, "%.3f", "s"), "-",
                      format("%.3f", before.median / tools.median), "-", "info");
        }
    }
    ratioRow("manifest request: connection, TLS handshake, reply", spreadOf(installerManifest),
             spreadOf(curlManifest), "curl --capath", "%.2f", "ms", handshakeGoal, true);
    // The exit status does not reflect missed goals; they are to be read from the table.
    return 0;
}

}  // namespace bench
