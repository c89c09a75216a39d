#pragma once

#include <map>
#include <string>

namespace bench {

// "--name value" pairs of the command line; a flag without a value maps to "".
using Options = std::map<std::string, std::string>;

// The value of a required option; throws std::runtime_error naming it when it is missing.
const std::string& option(const Options& options, const std::string& name);

// One download of baseURL + --name into --work through the installer's own transfer path, as a
// process of its own; with --hash, followed by the hashing job on the part file. Prints one line
// of key=value figures on standard output; exit status 0 when the download reached verify.
// Options: --base --ca --work --name --total [--hash].
// The figures: seconds and cpu from the start to verify; cpu_checked to the end of the check;
// first_to_last_byte of the body; rss_idle_kib before the start and rss_peak_kib the peak from then
// to the end of the check; minor_faults over the same span.
int fetchCommand(const Options& options);

// fileDigest of --file, as the hashing job reads a part file that has no written digest; prints
// "seconds=S digest=HEX".
int hashCommand(const Options& options);

// Every benchmark, each beside its peer measured in the same run, as one table on standard
// output. With --baseline (another build's installer-bench) that build's download and hashing are
// measured in the same rounds, for figures before and after. Exit status 0 when every measurement
// could be taken, whatever the ratios.
// Options: --base --ca --image --small --log --work [--baseline].
int compareCommand(const Options& options);

// A large bundle at --out/Tavrino.app for the install-stage benchmark (see large_bundle.cpp).
int makeBundleCommand(const Options& options);

// The installer's install stage once, as a process of its own, from --image to an installed copy in
// --apps, with the stand-in tools of --tools and the team --team; --work holds its working
// directory. Prints "seconds=S" for the stage; exit status 0 when it installed.
int stageCommand(const Options& options);

// Image sizes and install stages by compressor, and the install stage beside squashfuse + cp -a
// and unsquashfs -d, as one report on standard output. Exit status 0 when every measurement could
// be taken, whatever the ratio.
// Options: --demo DEMO.app --large LARGE.app --tools --team --work [--rounds N, at least 5].
int installCompareCommand(const Options& options);

// The installer built with the bench's settings (--installer), from its start to its first tool
// call, beside curl, curl -o, sync and openssl dgst one after the other, for each of --images
// (names in --www/downloads, where latest.json is written for each), and another build of it
// (--baseline) in the same rounds when one is given; and its manifest request beside curl's.
// Options: --installer --base --ca --www --images NAME,NAME --work [--baseline].
int endToEndCommand(const Options& options);

// One manifest request through the installer's shared session, as the first request of a process;
// prints its seconds from the request to the completion. Options: --base --ca.
int manifestCommand(const Options& options);

// The start-up of the installer (--installer) beside its two peers (--window-peer, and
// --request-peer, which is given --base + "latest.json" and --ca), and of another build of the
// installer when --baseline names one: the first paint under Xvfb, the server's answer to the first
// request (from --requests, the server's log of "MSEC URI" lines) and the memory 3 s after the
// paint, --rounds runs of each (41 by default) in turn, as one table with the goals on standard
// output. Removes latest.json from --www/downloads, so that the installer waits after its first
// request. Options: --installer --window-peer --request-peer --base --ca --requests --www --work
// [--baseline --rounds].
int startupCommand(const Options& options);

}  // namespace bench
