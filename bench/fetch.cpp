#include <cstdio>
#include <string>

#include "app/config.h"
#include "app/installer.h"
#include "bench/bench_platform.h"
#include "bench/commands.h"
#include "manifest/requests.h"
#include "verify/digest.h"

namespace bench {
namespace {

// A transfer of the bench's sizes that takes longer than this has stalled.
constexpr double giveUpSeconds = 600;
// The completion's own two blocks: the forced refresh and verify.
constexpr int completionPosts = 2;

// The installer's transfer events, timed: when the last body byte arrived.
class TimedDelegate final : public platform::DataDelegate {
public:
    explicit TimedDelegate(platform::DataDelegate& delegate) : installer_(delegate) {}

    platform::ResponseDisposition didReceiveResponse(platform::DataTask& task,
                                                     const platform::Response& response) override {
        return installer_.didReceiveResponse(task, response);
    }
    void didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) override {
        installer_.didReceiveData(task, bytes, length);
        lastByte_ = steadySeconds();
    }
    void didCompleteWithError(platform::DataTask& task, const std::optional<std::string>& error) override {
        installer_.didCompleteWithError(task, error);
    }

    // Read once the transfer has completed: the completion hands over through the main queue.
    double lastByte() const { return lastByte_; }

private:
    platform::DataDelegate& installer_;
    double lastByte_ = 0;
};

}  // namespace

int fetchCommand(const Options& options) {
    baseURL = option(options, "base");
    const platform::Path work = option(options, "work");
    const bool hash = options.count("hash") > 0;

    BenchPlatform bench(option(options, "ca"), work);
    BenchControls controls(bench.watch);
    Installer installer(bench);
    controls.attachTo(installer);
    installer.workDir = work;
    installer.version = "bench";
    installer.fileName = option(options, "name");
    installer.fileTotal = std::stoll(option(options, "total"));

    installer.netQueue->setMaxConcurrentOperationCount(1);
    TimedDelegate timed(installer);
    installer.session = bench.http().makeEphemeralSession(downloadSessionConfiguration(), timed, *installer.netQueue);

    double start = 0;
    double cpuAtStart = 0;
    bench.mainQueue().sync([&] {
        cpuAtStart = processCpuSeconds();
        start = steadySeconds();
        installer.startDownload();
    });
    const Watch::Outcome outcome = bench.watch.wait(giveUpSeconds);
    // The check, as the hashing job runs it, at once: from the last byte to its end is the wait
    // before the install stage.
    std::string digest = "-";
    double hashSeconds = 0;
    if (hash && outcome == Watch::Outcome::verified) {
        const double hashStart = steadySeconds();
        digest = fileDigest(*installer.partURL);
        hashSeconds = steadySeconds() - hashStart;
    }
    const double checked = steadySeconds();
    installer.session.reset();
    // Every block already posted refers to the installer and the controls: let them run first.
    bench.mainQueue().sync([] {});

    if (outcome != Watch::Outcome::verified) {
        std::fprintf(stderr, "installer-bench fetch: %s\n",
                     outcome == Watch::Outcome::running ? "no outcome in time" : bench.watch.failure().c_str());
        return 1;
    }
    std::printf("seconds=%.6f cpu=%.6f progress_blocks=%d received=%lld start_offset=%lld hash_seconds=%.6f "
                "wait_after_last_byte=%.6f digest=%s\n",
                bench.watch.verifiedAt() - start, bench.watch.cpuAtVerify() - cpuAtStart,
                bench.watch.backgroundPosts() - completionPosts, static_cast<long long>(installer.received),
                static_cast<long long>(installer.startOffset), hashSeconds, checked - timed.lastByte(),
                digest.c_str());
    return 0;
}

}  // namespace bench
