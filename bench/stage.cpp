// `installer-bench stage`: the installer's own install stage, once, in a process of its own: from
// the verified image as the part file (a hard link to --image) to the installed copy, with the
// stand-in tools of --tools run as the installer runs them (attach, codesign, ditto, detach).
// Prints "seconds=S" for install() alone; exit status 0 when it installed.
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "app/config.h"
#include "app/installer.h"
#include "bench/bench_platform.h"
#include "bench/commands.h"

namespace bench {

int stageCommand(const Options& options) {
    namespace fs = std::filesystem;
    teamID = option(options, "team");
    appName = "Tavrino";
    appBundleID = "local.quorvel.launcher";
    toolDir = option(options, "tools");
    systemApplications = option(options, "apps");
    const fs::path work = option(options, "work");
    const fs::path image = option(options, "image");

    BenchPlatform bench("", work);
    BenchControls controls(bench.watch);
    Installer installer(bench);
    controls.attachTo(installer);
    installer.version = "bench";
    installer.workDir = work / "installer";
    installer.fileName = image.filename().string();
    installer.partURL = *installer.workDir / (installer.fileName + ".part");
    fs::create_directories(*installer.workDir);
    fs::create_hard_link(image, *installer.partURL);

    // On this thread, as the hashing job's queue runs it once the digest matched.
    const double start = steadySeconds();
    bench.gate().runHere([&] { installer.install(); });
    const double seconds = steadySeconds() - start;
    // The status the install posted, once every block has run.
    bench.mainQueue().sync([] {});
    if (controls.status.stringValue() != "Tavrino bench is installed.") {
        std::fprintf(stderr, "installer-bench stage: %s %s\n", controls.status.stringValue().c_str(),
                     controls.detail.stringValue().c_str());
        return 1;
    }
    std::printf("seconds=%.6f\n", seconds);
    return 0;
}

}  // namespace bench
