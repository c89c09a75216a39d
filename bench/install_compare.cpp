// `installer-bench install-compare`: the disk image's compressor and the install stage, measured in
// one run. For the demo bundle and a large one, an image by each of zstd, xz and gzip: its size and
// the installer's install stage from it; and, from the large bundle's image made with the
// compressor publish-release uses, squashfuse then cp -a (then fusermount3 -u) and unsquashfs -d
// beside that stage. All of them run in every round, in turns whose order rotates. Everything reads
// the images from the page cache; the disk is flushed after each run, outside its time.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_platform.h"
#include "bench/child.h"
#include "bench/commands.h"
#include "bench/table.h"
#include "tools/squashfs_image.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr double stageTarget = 1.1;

std::string describe(const Spread& spread) { return spreadText(spread, "%.3f", "s"); }

struct BundleSize {
    int files = 0;
    std::uintmax_t bytes = 0;
};

BundleSize sizeOf(const fs::path& bundle) {
    BundleSize size;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!fs::is_regular_file(entry.symlink_status())) continue;
        ++size.files;
        size.bytes += entry.file_size();
    }
    return size;
}

double wallOf(const std::vector<std::string>& argv) {
    const ChildRun run = runChild(argv, false, true);
    if (!run.exitedCleanly) throw std::runtime_error(argv.front() + " failed");
    return run.wallSeconds;
}

class Stage {
public:
    explicit Stage(const Options& options)
        : tools_(option(options, "tools")),
          team_(option(options, "team")),
          work_(option(options, "work")),
          self_(fs::read_symlink("/proc/self/exe").string()) {}

    // The installer's install stage from image to an installed copy.
    double installer(const fs::path& image) {
        const fs::path folder = freshFolder(work_ / "stage");
        fs::create_directory(folder / "Applications");
        const ChildRun run =
            runChild({self_, "stage", "--image", image.string(), "--work", (folder / "home").string(), "--apps",
                      (folder / "Applications").string(), "--tools", tools_, "--team", team_},
                     true);
        if (!run.exitedCleanly || run.output.rfind("seconds=", 0) != 0 ||
            !fs::is_directory(folder / "Applications" / "Tavrino.app"))
            throw std::runtime_error("the installer's stage did not install from " + image.string());
        const double seconds = std::stod(run.output.substr(8));
        discard(folder);
        return seconds;
    }

    // The same volume mounted by the same driver and copied by cp -a, then unmounted.
    double mountAndCopy(const fs::path& image) {
        const fs::path folder = freshFolder(work_ / "cp");
        fs::create_directory(folder / "mount");
        fs::create_directory(folder / "Applications");
        const double seconds =
            wallOf({"squashfuse", "-o", "ro", image.string(), (folder / "mount").string()}) +
            wallOf({"cp", "-a", (folder / "mount" / "Tavrino.app").string(), (folder / "Applications").string()}) +
            wallOf({"fusermount3", "-u", (folder / "mount").string()});
        discard(folder);
        return seconds;
    }

    double unsquashfs(const fs::path& image) {
        const fs::path folder = freshFolder(work_ / "unsquashfs");
        const double seconds =
            wallOf({"unsquashfs", "-no-progress", "-d", (folder / "volume").string(), image.string()});
        discard(folder);
        return seconds;
    }

private:
    const std::string tools_;
    const std::string team_;
    const fs::path work_;
    const std::string self_;
};

struct Image {
    std::string bundle;
    fs::path bundlePath;
    std::string compressor;
    fs::path path;
    double makeSeconds = 0;
};

}  // namespace

int installCompareCommand(const Options& options) {
    const std::string loadAtStart = loadAverage();
    const fs::path work = option(options, "work");
    const int rounds = options.count("rounds") ? std::stoi(option(options, "rounds")) : 5;
    if (rounds < 5) throw std::runtime_error("at least 5 rounds");
    Stage stage(options);

    std::vector<Image> images;
    for (const auto& [name, bundle] : {std::pair{"demo", fs::path(option(options, "demo"))},
                                       std::pair{"large", fs::path(option(options, "large"))}})
        for (const char* compressor : {"zstd", "xz", "gzip"}) {
            Image image{name, bundle, compressor, work / (std::string(name) + "-" + compressor + ".dmg")};
            fs::remove(image.path);
            std::fprintf(stderr, "making the %s image with %s…\n", name, compressor);
            const double start = steadySeconds();
            tools::image::make(bundle, image.path, compressor);
            image.makeSeconds = steadySeconds() - start;
            images.push_back(image);
        }

    const auto chosen = std::find_if(images.begin(), images.end(), [](const Image& image) {
        return image.bundle == "large" && image.compressor == tools::image::defaultCompressor;
    });
    // Every measurement in each round, the order turning by one each round, so that what the rest of
    // the machine does weighs on all of them alike.
    std::vector<std::function<double()>> ways;
    for (const Image& image : images) ways.push_back([&] { return stage.installer(image.path); });
    ways.push_back([&] { return stage.mountAndCopy(chosen->path); });
    ways.push_back([&] { return stage.unsquashfs(chosen->path); });
    std::vector<std::vector<double>> seconds(ways.size());
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "round %d of %d…\n", round + 1, rounds);
        for (std::size_t turn = 0; turn < ways.size(); ++turn) {
            const std::size_t way = (turn + static_cast<std::size_t>(round)) % ways.size();
            seconds[way].push_back(ways[way]());
        }
    }
    std::vector<Spread> stages;
    for (std::size_t index = 0; index < images.size(); ++index) stages.push_back(spreadOf(seconds[index]));
    const Spread installer = stages[static_cast<std::size_t>(chosen - images.begin())];
    const Spread copied = spreadOf(seconds[images.size()]);
    const Spread unpacked = spreadOf(seconds[images.size() + 1]);

    std::printf("\nDisk images by compressor (mksquashfs defaults: 128 KiB blocks), install stage median of %d "
                "rounds in rotating order (min-max); load average %s at start, %s at end\n\n",
                rounds, loadAtStart.c_str(), loadAverage().c_str());
    std::printf("%-6s %-5s %6s %10s %10s %7s %8s  %s\n", "bundle", "comp", "files", "bundle MB", "image MB", "ratio",
                "make s", "install stage s");
    for (std::size_t index = 0; index < images.size(); ++index) {
        const Image& image = images[index];
        const BundleSize size = sizeOf(image.bundlePath);
        const auto imageBytes = static_cast<double>(fs::file_size(image.path));
        std::printf("%-6s %-5s %6d %10.1f %10.1f %7.2f %8.2f  %s\n", image.bundle.c_str(), image.compressor.c_str(),
                    size.files, static_cast<double>(size.bytes) / 1e6, imageBytes / 1e6,
                    static_cast<double>(size.bytes) / imageBytes, image.makeSeconds, describe(stages[index]).c_str());
    }

    const double ratio = installer.median / copied.median;
    std::printf("\nInstall stage of the large bundle from its %s image, in the same rounds, median (min-max)\n\n",
                chosen->compressor.c_str());
    std::printf("%-58s %-24s %-8s %-8s %s\n", "measure", "seconds", "ratio", "target", "result");
    std::printf("%-58s %-24s %-8s %-8s %s\n", "installer: attach, codesign, ditto, detach", describe(installer).c_str(),
                format("%.3f", ratio).c_str(), format("<= %.2f", stageTarget).c_str(),
                ratio <= stageTarget ? "PASS" : "FAIL");
    std::printf("%-58s %-24s %-8s %-8s %s\n", "peer: squashfuse, cp -a, fusermount3 -u", describe(copied).c_str(), "1",
                "-", "-");
    std::printf("%-58s %-24s %-8s %-8s %s\n", "reference: unsquashfs -d", describe(unpacked).c_str(),
                format("%.3f", unpacked.median / copied.median).c_str(), "-", "info");
    return 0;
}

}  // namespace bench
