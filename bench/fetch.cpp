#include <cstdio>
#include <string>

#include "app/config.h"
#include "app/installer.h"
#include "bench/bench_platform.h"
#include "bench/commands.h"
#include "verify/digest.h"

namespace bench {
namespace {

// As the launch sets up the download session.
constexpr double requestTimeout = 30;
constexpr double resourceTimeout = 86400;
// A transfer of the bench's sizes that takes longer than this has stalled.
constexpr double giveUpSeconds = 600;
// The completion's own two blocks: the forced refresh and verify.
constexpr int completionPosts = 2;

}  // namespace

int fetchCommand(const Options& options) {
    baseURL = option(options, "base");
    const platform::Path work = option(options, "work");
    const bool hash = options.count("hash") > 0;

    BenchPlatform bench(option(options, "ca"), work);
    BenchLabel status;
    BenchLabel detail;
    BenchBar bar;
    BenchButton button(bench.watch, status);
    Installer installer(bench);
    installer.statusLabel = &status;
    installer.detailLabel = &detail;
    installer.bar = &bar;
    installer.button = &button;
    installer.workDir = work;
    installer.version = "bench";
    installer.fileName = option(options, "name");
    installer.fileTotal = std::stoll(option(options, "total"));

    installer.netQueue->setMaxConcurrentOperationCount(1);
    platform::SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = requestTimeout;
    configuration.timeoutIntervalForResource = resourceTimeout;
    configuration.requestCachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    installer.session = bench.http().makeEphemeralSession(configuration, installer, *installer.netQueue);

    double start = 0;
    double cpuAtStart = 0;
    bench.mainQueue().sync([&] {
        cpuAtStart = processCpuSeconds();
        start = steadySeconds();
        installer.startDownload();
    });
    const Watch::Outcome outcome = bench.watch.wait(giveUpSeconds);
    installer.session.reset();
    // Every block already posted refers to the installer and the controls: let them run first.
    bench.mainQueue().sync([] {});

    if (outcome != Watch::Outcome::verified) {
        std::fprintf(stderr, "installer-bench fetch: %s\n",
                     outcome == Watch::Outcome::running ? "no outcome in time" : bench.watch.failure().c_str());
        return 1;
    }
    std::string digest = "-";
    double hashSeconds = 0;
    if (hash) {
        const double hashStart = steadySeconds();
        digest = fileDigest(*installer.partURL);
        hashSeconds = steadySeconds() - hashStart;
    }
    std::printf("seconds=%.6f cpu=%.6f progress_blocks=%d received=%lld start_offset=%lld hash_seconds=%.6f digest=%s\n",
                bench.watch.verifiedAt() - start, bench.watch.cpuAtVerify() - cpuAtStart,
                bench.watch.backgroundPosts() - completionPosts, static_cast<long long>(installer.received),
                static_cast<long long>(installer.startOffset), hashSeconds, digest.c_str());
    return 0;
}

}  // namespace bench
