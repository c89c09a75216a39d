#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Every kind of thing a seed can do to a run, by where it strikes.
enum class Fault : int {
    // An image request's reply (the request's number in the seed, counted from 0).
    cut,              // the body stops after some bytes: the connection drops
    stall,            // the body stops sending for longer than the request's idle limit
    serverError,      // 500, 502 or 503 without a Retry-After
    notFound,         // 404
    rangeRefused,     // 416 for a range that the image has
    wrongStart,       // 206 whose Content-Range starts elsewhere than asked
    ignoresRange,     // 200 with the whole image to a ranged request
    corruptByte,      // one byte of the body is not the image's
    lyingTotal,       // 206 whose Content-Range names another total than "size"
    lyingLength,      // a Content-Length that is not the body's
    signInPage,       // 200 text/html: a captive portal's page instead of the image
    compressedRange,  // 206 with a Content-Encoding: the decoded bytes are not the image's there
    compressedWhole,  // 200 with a Content-Encoding: the decoded bytes are the image
    retryAfter,       // 503 or 429 with a Retry-After, and the server busy that long
    trickledHead,     // the head comes a few bytes at a time, for minutes
    overlong,         // bytes past the image's end
    serverDown,       // no connection for a while, manifest and image alike
    // A manifest request's reply.
    manifestError,
    manifestGarbage,
    manifestStall,
    manifestSizeLie,  // "size" one byte off
    manifestWrongDigest,
    // The disk.
    diskFull,    // the disk has room for only some of what the run writes, until the user frees it
    writeError,  // one write fails with EIO
    // The system tools (the run's number of that tool in the seed).
    attachFails,
    attachHangs,
    attachKilled,
    bundleMissing,  // the attached volume holds no Tavrino.app
    detachFails,
    codesignFails,
    codesignHangs,
    codesignKilled,
    dittoFails,
    dittoHangs,
    dittoKilled,
    // What happens to a process (at a step of a launch).
    kill,
    powerLoss,
    terminate,  // SIGTERM
    stop,       // SIGSTOP, and SIGCONT a while later
    quitClick,  // the user clicks Quit
    secondLaunch,
    otherUserLaunch,
    // What is in place before the first launch.
    linkAtPart,
    fifoAtPart,
    folderAtPart,
    hardLinkAtPart,
    bindMountInWorkDir,
    oldReleasePart,
    staleImage,
    foreignStaging,
    stuckStaging,
    oldCopy,
    undeletableOldCopy,
    linkedOldCopy,
    leftoverMount,
    foreignMount,
    deadDriverMount,
    stoppedDriverMount,  // a leftover volume whose driver was stopped: a look into it never returns
    mountInOldCopy,      // a volume mounted inside the old copy, its driver stopped
    mountAtPartName,     // a bind mount at the part file's name
    lockNameTaken,       // another program holds the name of the run lock
    secretAddresses,     // a proxy with a password, and redirects through addresses that carry a token
    runningCopy,
    stubbornCopy,  // a running copy that does not quit when asked
    readOnlyApplications,
    noExchange,
    // The user's answer to the question before closing a running copy.
    alertDecline,
    alertDismiss,
    count
};

constexpr std::size_t faultCount = static_cast<std::size_t>(Fault::count);
const char* faultName(Fault fault);
// The replies that only a request for a range can get: their key counts ranged requests.
bool strikesARange(Fault fault);

struct Item {
    Fault fault = Fault::cut;
    int key = 0;     // which request, write or tool run it strikes, or the step of its launch
    int launch = 0;  // the launch it belongs to, for what strikes a process or a launch
    std::int64_t a = 0;
    std::int64_t b = 0;
    bool operator==(const Item&) const = default;
};

// One seed's whole plan: the machine it runs on, how the server and the disk behave when honest,
// and every fault, kill and planted item, each of which can be dropped alone.
struct Plan {
    std::uint64_t seed = 0;
    bool arm64 = false;
    bool otherUser = false;  // a second user, with the system Applications folder writable by both
    bool otherIsRoot = false;  // that user is the administrator, who may remove what the first made
    int launches = 1;        // launches in turn, before the last, honest one
    std::int64_t pieceSize = 16384;
    double bytesPerSecond = 4e6;
    double preemption = 0.5;  // how often a system call ends a step
    std::vector<Item> items;

    // A copy without the items at these positions.
    Plan without(const std::vector<std::size_t>& dropped) const;
    std::string describe(const Item& item) const;
};

Plan makePlan(std::uint64_t seed);

// How often each fault kind was planned and fired, over any number of seeds.
struct FaultCounts {
    std::array<std::uint64_t, faultCount> planned{};
    std::array<std::uint64_t, faultCount> fired{};
};

}  // namespace sim
