/*
 * Turns a seed into a plan: the machine's traits, the number of launches, the network's pace and a
 * list of faults with the moment each strikes. makePlan() takes every draw from one random stream,
 * so adding, removing or moving a draw changes what the later ones give for the same seed. The
 * fault's class decides what an item's key counts, and describe() words the key by the same
 * classes. without() makes the reduced plans used for replays and shrinking.
 */
#include "tests/sim/plan.h"

#include <algorithm>
#include <cmath>

#include "tests/sim/random.h"

namespace sim {
namespace {

// A weight is a share of the sum of all weights, which need not come to any round number.
struct Kind {
    Fault fault;
    int weight;
};

// How often each fault kind is drawn, relative to the others: the replies most, since every run
// makes them.
constexpr Kind kinds[] = {
    {Fault::cut, 30},           {Fault::stall, 10},          {Fault::serverError, 10},   {Fault::notFound, 4},
    {Fault::rangeRefused, 6},   {Fault::wrongStart, 8},      {Fault::ignoresRange, 8},   {Fault::corruptByte, 8},
    {Fault::lyingTotal, 6},     {Fault::lyingLength, 6},     {Fault::signInPage, 6},     {Fault::compressedRange, 5},
    {Fault::compressedWhole, 4}, {Fault::retryAfter, 5},     {Fault::trickledHead, 4},   {Fault::overlong, 5},
    {Fault::serverDown, 5},     {Fault::manifestError, 6},   {Fault::manifestGarbage, 4}, {Fault::manifestStall, 3},
    {Fault::manifestSizeLie, 5}, {Fault::manifestWrongDigest, 3}, {Fault::diskFull, 6}, {Fault::writeError, 6},
    {Fault::attachFails, 3},    {Fault::attachHangs, 2},     {Fault::attachKilled, 2},   {Fault::bundleMissing, 2},
    {Fault::detachFails, 3},    {Fault::codesignFails, 3},   {Fault::codesignHangs, 2},  {Fault::codesignKilled, 2},
    {Fault::dittoFails, 4},     {Fault::dittoHangs, 2},      {Fault::dittoKilled, 3},    {Fault::kill, 30},
    {Fault::powerLoss, 12},     {Fault::terminate, 12},      {Fault::stop, 6},           {Fault::quitClick, 6},      {Fault::secondLaunch, 8},
    {Fault::otherUserLaunch, 10}, {Fault::linkAtPart, 3},    {Fault::fifoAtPart, 3},     {Fault::folderAtPart, 2},
    {Fault::hardLinkAtPart, 3}, {Fault::bindMountInWorkDir, 3}, {Fault::oldReleasePart, 3}, {Fault::staleImage, 3},
    {Fault::foreignStaging, 3}, {Fault::stuckStaging, 2},    {Fault::oldCopy, 12},       {Fault::undeletableOldCopy, 2},
    {Fault::linkedOldCopy, 2},  {Fault::leftoverMount, 3},   {Fault::foreignMount, 2},   {Fault::deadDriverMount, 2},
    {Fault::stoppedDriverMount, 2}, {Fault::mountInOldCopy, 2}, {Fault::mountAtPartName, 2}, {Fault::lockNameTaken, 2},
    {Fault::secretAddresses, 4},
    {Fault::runningCopy, 6},    {Fault::stubbornCopy, 2},    {Fault::readOnlyApplications, 4}, {Fault::noExchange, 2},
    {Fault::alertDecline, 3},   {Fault::alertDismiss, 2},
};

// Indexed by the value of the Fault, so the order must be that of the enumeration.
constexpr const char* names[] = {
    "cut",           "stall",          "server-error",     "not-found",        "range-refused",   "wrong-start",
    "ignores-range", "corrupt-byte",   "lying-total",      "lying-length",     "sign-in-page",    "compressed-range",
    "compressed-whole", "retry-after", "trickled-head",    "overlong",         "server-down",     "manifest-error",
    "manifest-garbage", "manifest-stall", "manifest-size-lie", "manifest-wrong-digest", "disk-full", "write-error",
    "attach-fails",  "attach-hangs",   "attach-killed",    "bundle-missing",   "detach-fails",    "codesign-fails",
    "codesign-hangs", "codesign-killed", "ditto-fails",    "ditto-hangs",      "ditto-killed",    "kill",
    "power-loss",    "terminate",      "stop",             "quit-click",       "second-launch",    "other-user-launch", "link-at-part",
    "fifo-at-part",  "folder-at-part", "hard-link-at-part", "bind-mount-in-workdir", "old-release-part", "stale-image",
    "foreign-staging", "stuck-staging", "old-copy",        "undeletable-old-copy", "linked-old-copy", "leftover-mount",
    "foreign-mount", "dead-driver-mount", "stopped-driver-mount", "mount-in-old-copy", "mount-at-part-name", "lock-name-taken", "secret-addresses", "running-copy",  "stubborn-copy",    "read-only-applications", "no-exchange",
    "alert-decline", "alert-dismiss",
};
// Catches a name that was forgotten or added, but not two that were swapped.
static_assert(std::size(names) == faultCount);

// These tests compare positions in the Fault enumeration. A new fault has to stand inside the
// range of its class, or it gets the wrong kind of key here and the wrong wording in describe().
bool isPlant(Fault fault) { return fault >= Fault::linkAtPart && fault <= Fault::noExchange; }
bool isProcessEvent(Fault fault) { return fault >= Fault::kill && fault <= Fault::otherUserLaunch; }
bool isManifest(Fault fault) { return fault >= Fault::manifestError && fault <= Fault::manifestWrongDigest; }
bool isTool(Fault fault) { return fault >= Fault::attachFails && fault <= Fault::dittoKilled; }
bool isAlert(Fault fault) { return fault == Fault::alertDecline || fault == Fault::alertDismiss; }

// Plants that take the same name: only one of each group per seed.
int plantGroup(Fault fault) {
    // The numbers only tell the groups apart; 0 means that the fault shares its place with no
    // other.
    switch (fault) {
    case Fault::linkAtPart:
    case Fault::fifoAtPart:
    case Fault::folderAtPart:
    case Fault::hardLinkAtPart:
    case Fault::mountAtPartName:
        return 1;
    case Fault::foreignStaging:
    case Fault::stuckStaging:
        return 2;
    case Fault::oldCopy:
    case Fault::undeletableOldCopy:
    case Fault::linkedOldCopy:
    case Fault::mountInOldCopy:
        return 3;
    case Fault::runningCopy:
    case Fault::stubbornCopy:
        return 4;
    case Fault::leftoverMount:
    case Fault::deadDriverMount:
    case Fault::stoppedDriverMount:
    case Fault::staleImage:
        return 5;
    default:
        return 0;
    }
}

// Picks a kind with a chance in proportion to its weight, by walking the table and taking off each
// weight passed. A pick of 35 is not below the 30 of cut, leaves 5, and 5 is below the 10 of
// stall. The pick is below the total, so the loop finds a kind before the final return.
Fault draw(Random& random) {
    int total = 0;
    for (const Kind& kind : kinds) total += kind.weight;
    auto pick = static_cast<int>(random.below(static_cast<std::uint64_t>(total)));
    for (const Kind& kind : kinds) {
        if (pick < kind.weight) return kind.fault;
        pick -= kind.weight;
    }
    return Fault::cut;
}

}  // namespace

const char* faultName(Fault fault) { return names[static_cast<std::size_t>(fault)]; }

// Faults whose key counts ranged requests instead of image requests. They need an earlier download
// that stopped short, which is why makePlan() often adds a cut to them.
bool strikesARange(Fault fault) {
    return fault == Fault::wrongStart || fault == Fault::ignoresRange || fault == Fault::lyingTotal ||
           fault == Fault::compressedRange;
}

Plan makePlan(std::uint64_t seed) {
    Random random(seed, 1);
    Plan plan;
    plan.seed = seed;
    plan.arm64 = random.chance(0.5);
    plan.otherUser = random.chance(0.2);
    // The second draw is made only when there is a second user, so otherIsRoot implies otherUser.
    plan.otherIsRoot = plan.otherUser && random.chance(0.5);
    plan.launches = 1 + static_cast<int>(random.below(3));
    constexpr std::int64_t pieces[] = {4096, 16384, 16384, 65536};
    // 16384 stands in the list twice and so comes up half the time.
    plan.pieceSize = pieces[random.below(4)];
    // Spreads the speeds evenly by ratio, from 500,000 to just under 20 million bytes/s; the
    // middle draw, 500, gives about 3.16 million.
    plan.bytesPerSecond = 5e5 * std::pow(40.0, static_cast<double>(random.below(1000)) / 1000.0);
    // Gives 0.20 to 0.99 in steps of a hundredth.
    plan.preemption = 0.2 + static_cast<double>(random.below(80)) / 100.0;
    // Two users installing at once meet in the system Applications folder only if they start
    // close together: most seeds with a second user start its run within the first's first steps.
    if (plan.otherUser && random.chance(0.8)) {
        Item other;
        other.fault = Fault::otherUserLaunch;
        other.key = static_cast<int>(1 + random.below(60));
        other.launch = static_cast<int>(random.below(static_cast<std::uint64_t>(plan.launches)));
        plan.items.push_back(other);
    }
    // The sum of two draws from 0 to 3 runs from 0 to 6 with 3 the likeliest. It is the number of
    // tries: skipped plants make the list shorter, and added companions make it longer.
    const int count = static_cast<int>(random.below(4) + random.below(4));
    std::vector<int> groups;
    for (int n = 0; n < count; ++n) {
        Item item;
        item.fault = draw(random);
        // With no second user on the machine, the event becomes another launch by the first one.
        if (item.fault == Fault::otherUserLaunch && !plan.otherUser) item.fault = Fault::secondLaunch;
        // A second plant of the same group is skipped and not drawn again, so it uses up one of
        // the tries.
        if (const int group = plantGroup(item.fault); group != 0) {
            if (std::find(groups.begin(), groups.end(), group) != groups.end()) continue;
            groups.push_back(group);
        }
        // Covers the plants outside the groups: each such kind is planted at most once, while
        // other faults may repeat with different keys.
        if (isPlant(item.fault) &&
            std::any_of(plan.items.begin(), plan.items.end(), [&](const Item& other) { return other.fault == item.fault; }))
            continue;
        // Wide raw numbers, to be reduced to the range a fault needs, as describe() does with a
        // remainder.
        item.a = static_cast<std::int64_t>(random.below(1ULL << 40));
        item.b = static_cast<std::int64_t>(random.below(1ULL << 40));
        item.launch = static_cast<int>(random.below(static_cast<std::uint64_t>(plan.launches)));
        // The key is a power of 2000, from step 1 to step 1984; the middle draw, 500, gives step
        // 44, so half of the events come at step 44 or before.
        if (isProcessEvent(item.fault)) {
            // Early steps more often than late ones: most runs are short.
            item.key = static_cast<int>(std::pow(2000.0, static_cast<double>(random.below(1000)) / 1000.0));
        } else if (isManifest(item.fault) || isTool(item.fault) || isAlert(item.fault)) {
            item.key = static_cast<int>(random.below(3));
        } else if (item.fault == Fault::writeError) {
            item.key = static_cast<int>(random.below(200));
        } else if (strikesARange(item.fault)) {
            item.key = static_cast<int>(random.below(2));
        } else if (!isPlant(item.fault) && item.fault != Fault::diskFull) {
            // What is left here are the faults of the image's replies, keyed by one of five
            // requests. Plants and a full disk have no moment to choose and keep the key they
            // started with.
            item.key = static_cast<int>(random.below(5));
        }
        plan.items.push_back(item);
        // A run asked while it is stopped cannot answer: half the stops come with a later launch.
        if (item.fault == Fault::stop && random.chance(0.5)) {
            // The copy keeps the launch of the stop and comes one step after it. It is an item of
            // its own, so shrinking can remove either one without the other.
            Item later = item;
            later.fault = Fault::secondLaunch;
            later.key = item.key + 1;
            plan.items.push_back(later);
        }
        // A range is asked for only after a download stopped short: most of these come with a cut.
        if (strikesARange(item.fault) && random.chance(0.7)) {
            Item cut;
            cut.fault = Fault::cut;
            // Request 0 comes first, so the download is cut before a range is asked for.
            cut.key = 0;
            cut.a = static_cast<std::int64_t>(random.below(1ULL << 40));
            plan.items.push_back(cut);
        }
    }
    return plan;
}

// Only the items change; the seed, the machine and the speeds stay as drawn, so a smaller plan
// differs from the full one in nothing else. The indexes count this plan's items, and one past the
// end has no effect.
Plan Plan::without(const std::vector<std::size_t>& dropped) const {
    Plan smaller = *this;
    smaller.items.clear();
    for (std::size_t index = 0; index < items.size(); ++index)
        if (std::find(dropped.begin(), dropped.end(), index) == dropped.end()) smaller.items.push_back(items[index]);
    return smaller;
}

// Each branch names what the key counts for that class. The order matters for the last one, which
// takes whatever is neither a plant nor matched before it; a plant gets its name and number alone.
std::string Plan::describe(const Item& item) const {
    std::string text = faultName(item.fault);
    if (isProcessEvent(item.fault))
        text += " at step " + std::to_string(item.key) + " of launch " + std::to_string(item.launch);
    else if (isManifest(item.fault))
        text += " at manifest request " + std::to_string(item.key);
    else if (isTool(item.fault))
        text += " at run " + std::to_string(item.key) + " of the tool";
    else if (isAlert(item.fault))
        text += " at alert " + std::to_string(item.key);
    else if (item.fault == Fault::writeError)
        text += " at write " + std::to_string(item.key);
    else if (item.fault == Fault::diskFull)
        text += " with " + std::to_string(item.a % 3000000) + " bytes free";
    else if (strikesARange(item.fault))
        text += " at ranged request " + std::to_string(item.key);
    else if (!isPlant(item.fault))
        text += " at image request " + std::to_string(item.key);
    // The last six digits of a, enough to tell apart two items of the same kind in a listing.
    text += " (" + std::to_string(item.a % 1000000) + ")";
    return text;
}

}  // namespace sim
