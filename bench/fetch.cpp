#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <future>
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
        if (firstByte_ == 0) firstByte_ = steadySeconds();
        installer_.didReceiveData(task, bytes, length);
        lastByte_ = steadySeconds();
    }
    void didCompleteWithError(platform::DataTask& task, const std::optional<std::string>& error) override {
        installer_.didCompleteWithError(task, error);
    }

    // Read once the transfer has completed: the completion hands over through the main queue.
    // When the first body byte arrived, and when the last had been written.
    double firstByte() const { return firstByte_; }
    double lastByte() const { return lastByte_; }

private:
    platform::DataDelegate& installer_;
    double firstByte_ = 0;
    double lastByte_ = 0;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it is not there.
long statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string name; in >> name;) {
        long value = 0;
        if (name == field + ":" && in >> value) return value;
        in.ignore(1 << 10, '\n');
    }
    return 0;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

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

    // The installer asks for its manifest before it asks for the image: the same request comes first
    // here, so that what the first request of a process sets up (the TLS library and its trust
    // anchors) is in place at idle, as it is in the installer.
    std::promise<void> answered;
    bench.http().sharedSession().dataTask(manifestRequest(baseURL), [&](auto&&...) { answered.set_value(); });
    answered.get_future().wait();
    // The process idles here, everything set up: its peak resident size starts again from now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long idleKiB = statusKiB("VmRSS");
    const long faultsAtStart = minorFaults();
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
    const double cpuChecked = processCpuSeconds() - cpuAtStart;
    const long peakKiB = statusKiB("VmHWM");
    const long faults = minorFaults() - faultsAtStart;
    installer.session.reset();
    // Every block already posted refers to the installer and the controls: let them run first.
    bench.mainQueue().sync([] {});

    if (outcome != Watch::Outcome::verified) {
        std::fprintf(stderr, "installer-bench fetch: %s\n",
                     outcome == Watch::Outcome::running ? "no outcome in time" : bench.watch.failure().c_str());
        return 1;
    }
    std::printf("seconds=%.6f cpu=%.6f cpu_checked=%.6f progress_blocks=%d received=%lld start_offset=%lld "
                "hash_seconds=%.6f wait_after_last_byte=%.6f first_to_last_byte=%.6f rss_idle_kib=%ld "
                "rss_peak_kib=%ld minor_faults=%ld digest=%s\n",
                bench.watch.verifiedAt() - start, bench.watch.cpuAtVerify() - cpuAtStart, cpuChecked,
                bench.watch.backgroundPosts() - completionPosts, static_cast<long long>(installer.received),
                static_cast<long long>(installer.startOffset), hashSeconds, checked - timed.lastByte(),
                timed.lastByte() - timed.firstByte(), idleKiB, peakKiB, faults, digest.c_str());
    return 0;
}

}  // namespace bench
