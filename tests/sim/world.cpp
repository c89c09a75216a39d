/*
 * Plays one seed from an empty machine to a verdict. `run` builds the file system, plants the
 * plan's starting state and photographs it, then makes the planned launches while `drive` steps
 * the scheduler, fires process events between steps and checks after them. Once the faults are
 * off, it demands that honest launches install. Threads, traffic and tools report back through
 * callbacks into the same World, which keeps a budget for each process; `violate` records the
 * first broken rule, and `stopped_` then ends the loops. Process records outlive their processes,
 * while their platform objects go once their threads are gone.
 */
#include "tests/sim/world.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "app/config.h"
#include "app/ending.h"
#include "app/installer.h"
#include "app/one_run.h"
#include "download/mounted_name.h"
#include "platform/files.h"
#include "tests/sim/run_lock_sim.h"
#include "tests/sim/workspace_sim.h"

namespace sim {
namespace {

// More steps than any run of a seed takes: a run past it loops.
constexpr std::uint64_t stepLimit = 400000;

// The sentences a run may end on, but for those that name an item of the run's own.
const std::vector<std::string>& failureSentences() {
    // Compared whole, so a sentence reworded in the installer must be reworded here too, or a run
    // ending on it is a violation.
    static const std::vector<std::string> sentences = {
        "Could not write to your disk. Check that it has free space.",
        "The download arrived damaged twice. Try again later.",
        "Not installed. Open the installer again when you are ready; the download is kept.",
        "Tavrino is still open. Quit it, then open the installer again.",
        "Could not prepare the download for installing.",
        "The download could not be opened.",
        "The download does not contain Tavrino.",
        "The download could not be verified as the real Tavrino, so it was not installed.",
        "Could not copy Tavrino into Applications. Check the free space on your disk.",
        "Could not replace the Tavrino already in Applications. Move it to the Trash, then open the installer again.",
        "Could not finish putting Tavrino in Applications.",
        "Another installation into Applications is under way. Open the installer again once it has finished.",
        "An earlier copy of Tavrino could not be removed from Applications. Show the hidden items there, move "
        ".Tavrino-installing.app to the Trash, then open the installer again.",
        noAnswerSentence,
        cannotHoldSentence,
    };
    return sentences;
}

// The parts of sentences that ask the user for something the user can do.
constexpr const char* actionableAdvice[] = {"to the Trash", "still open", "free space", "does not respond",
                                            "Restart your computer", "once it has finished"};

std::string installedSentence() { return "Tavrino " + release().version + " is installed."; }

// Indexed by the enumerator's value: a new end needs its name at the same place.
const char* endName(Process::End end) {
    static constexpr const char* names[] = {"running", "installed", "failed", "terminated", "killed", "handed over",
                                            "exited"};
    return names[static_cast<std::size_t>(end)];
}

// Holds for the enumerators from `kill` to `otherUserLaunch`, so a fault placed between them
// becomes a process event.
bool isProcessEvent(Fault fault) { return fault >= Fault::kill && fault <= Fault::otherUserLaunch; }

}  // namespace

// The simulated tools and the workspace compare with these globals, so they have to be set before
// a world runs.
void applyBuildSettings() {
    teamID = release().team;
    appName = "Tavrino";
    appBundleID = "local.quorvel.launcher";
    baseURL = "https://downloads.quorvel.example/downloads/";
    supportEmail = "support@quorvel.example";
    toolDir = "/usr/bin";
    systemApplications = "/Applications";
}

const std::vector<std::string>& invariantNames() {
    static const std::vector<std::string> names = {
        "part-prefix",    "app-whole",       "outside",         "fetched-once",      "fetch-nothing",
        "process-ends",   "honest-installs", "workdir-clean",   "volume-detached",   "one-run",
        "consent",        "never-waits",     "platform-contract", "no-secret",
    };
    return names;
}

// Two sentences name a path in a user's working folder and so cannot stand in the fixed list; they
// are built for each user and compared.
bool World::isFailureSentence(const std::string& text) const {
    const auto& known = failureSentences();
    if (std::find(known.begin(), known.end(), text) != known.end()) return true;
    return std::any_of(users_.begin(), users_.end(), [&](const auto& user) {
        return text == mountedInTheWay(user->workDir() / (release().fileName + ".part")) ||
               text == mountedInTheWay(user->workDir() / release().fileName);
    });
}

// Scheduling and other choices draw from separate streams of the seed, so one more draw in one
// does not shift the other. The clock and the server's callback capture this object, which
// therefore has to stay where it is.
World::World(const Plan& plan, bool trace)
    : plan_(plan),
      tracing_(trace),
      schedule_(plan.seed, 2),
      choices_(plan.seed, 3),
      scheduler_(schedule_),
      machine_(release().image, [this] { return scheduler_.now(); }),
      server_(plan, choices_, [this](const Item& item) { fired(item); }) {}

// Threads still use the installer and platform of their process, so they are run to their end
// before those objects go. Processes are marked dead first, which keeps exitProcess from checking
// their ending as that of a finished run.
World::~World() {
    stopped_ = true;
    for (auto& [pid, process] : processes_) {
        if (process->state.alive) {
            process->state.alive = false;
            scheduler_.endProcess(pid);
        }
    }
    for (App& app : apps_) scheduler_.endProcess(app.pid);
    while (scheduler_.step()) {
    }
    teardown();
    for (auto& [pid, process] : processes_) {
        releaseInstalling(*process);
        // The installer was built on the platform and goes first.
        process->installer.reset();
        process->platform.reset();
        machine_.processes.erase(pid);
    }
}

void World::note(const std::string& line) {
    if (!tracing_) return;
    char head[64];
    std::snprintf(head, sizeof head, "%10.3f s  step %7llu  ", scheduler_.now(),
                  static_cast<unsigned long long>(scheduler_.steps()));
    result_.trace.push_back(head + line);
}

// Just the first violation is kept, as later ones may follow from it. Nothing is thrown: the
// caller goes on to its own return, and the loops see `stopped_`.
void World::violate(const std::string& invariant, const std::string& detail) {
    if (result_.violation) return;
    result_.violation = Violation{invariant, detail, scheduler_.steps(), scheduler_.now()};
    note("VIOLATION " + invariant + ": " + detail);
    stopped_ = true;
}

void World::fired(const Item& item) {
    // The index comes from the address, so the item must lie in plan_.items and not be a copy. A
    // fault that strikes repeatedly is counted once.
    const auto index = static_cast<std::size_t>(&item - plan_.items.data());
    if (!firedItems_.insert(index).second) return;
    ++result_.fired[static_cast<std::size_t>(item.fault)];
    note("fault " + plan_.describe(item));
}

const Item* World::item(Fault fault, int key) const {
    // With honest_ set the lookups find nothing, which switches off the faults that are asked for
    // by key.
    if (honest_) return nullptr;
    for (const Item& entry : plan_.items)
        if (entry.fault == fault && entry.key == key) return &entry;
    return nullptr;
}

const Item* World::itemIn(Fault first, Fault last, int key) const {
    if (honest_) return nullptr;
    for (const Item& entry : plan_.items)
        if (entry.fault >= first && entry.fault <= last && entry.key == key) return &entry;
    return nullptr;
}

Process* World::processOf(int pid) {
    const auto found = processes_.find(pid);
    return found == processes_.end() ? nullptr : found->second.get();
}

Process* World::callingProcess() {
    // Null outside the simulated threads, and for threads of process numbers that have no record
    // here, such as the SIGCONT sender's 0.
    Thread* thread = scheduler_.current();
    return thread ? processOf(thread->process()) : nullptr;
}

bool World::processRunning(int pid) const {
    const auto found = processes_.find(pid);
    if (found != processes_.end() && found->second->state.alive) return true;
    // Opened copies of the application are not in `processes_` but have pids too.
    return std::any_of(apps_.begin(), apps_.end(), [pid](const App& app) { return app.alive && app.pid == pid; });
}

// Folders and users as a fresh machine has them; the system tools are files in /usr/bin.
void World::build() {
    machine_.scheduler = &scheduler_;
    machine_.arm64 = plan_.arm64;
    machine_.runTool = [this](const std::string& path, const std::vector<std::string>& arguments, std::stop_token stop) {
        return runTool(path, arguments, std::move(stop));
    };
    machine_.processRunning = [this](int pid) { return processRunning(pid); };
    machine_.fs.report = [this](const char* invariant, const std::string& detail) { violate(invariant, detail); };
    if (tracing_) machine_.fs.log = [this](const std::string& change) {
        Thread* thread = scheduler_.current();
        note((thread ? "pid " + std::to_string(thread->process()) + " " + thread->name() + ": " : std::string()) + change);
    };
    machine_.onPreempt = [this] {
        if (schedule_.chance(plan_.preemption)) scheduler_.yield();
    };
    // Changes made outside a process's threads count for nobody. checkEnded uses the count to show
    // that a launch that was not the run wrote nothing.
    machine_.fs.onChange = [this] {
        if (Process* process = callingProcess()) ++process->changes;
    };
    FileSystem& fs = machine_.fs;
    for (const char* folder : {"/Applications", "/usr", "/usr/bin", "/home", "/tmp", "/srv"}) fs.makeFolder(folder, 0, 0755);
    fs.changeMode("/tmp", 0, 01777);
    fs.changeMode("/Applications", 0, 0777);
    for (const char* tool : {"/usr/bin/hdiutil", "/usr/bin/codesign", "/usr/bin/ditto"}) fs.makeFile(tool, 0, 0755);
    // Another application beside ours, which nothing may touch.
    plantTree(fs, "/Applications/Other.app", {{"", Kind::directory, "", 0755}, {"Contents", Kind::directory, "", 0755},
                                              {"Contents/Info.plist", Kind::file, "other\n", 0644}}, 0);
    const auto addUser = [&](int uid, const std::string& name) {
        auto user = std::make_unique<User>();
        user->uid = uid;
        user->name = name;
        user->home = uid == 0 ? Path("/root") : Path("/home") / name;
        // Parents come before what they hold; root makes each folder and then hands it to the
        // user.
        for (const Path& folder : {user->home, user->home / ".local", user->home / ".local" / "share",
                                   user->home / "Documents"}) {
            fs.makeFolder(folder, 0, 0700);
            fs.changeOwner(folder, uid);
        }
        fs.changeMode(user->home, 0, uid == 0 ? 0700 : 0755);
        InodePtr notes;
        fs.makeFile(user->home / "Documents" / "notes.txt", uid, 0644, &notes);
        const std::string text = "notes of " + name + "\n";
        std::size_t written = 0;
        fs.write(notes, 1, 0, text.data(), text.size(), written);
        // Marked as already on disk, so that a power loss does not take the notes and look like
        // the installer's doing.
        notes->durable = notes->data;
        users_.push_back(std::move(user));
    };
    // The first user is the one the planned launches run for; a second enters through a launch
    // made while another runs.
    addUser(501, "ada");
    if (plan_.otherUser) addUser(plan_.otherIsRoot ? 0 : 502, plan_.otherIsRoot ? "root" : "bo");
    destinations_.push_back({"/Applications", std::nullopt, {}, false});
}

// Taken after planting and before the first launch: what exists now is what the installer must
// leave alone, apart from the places let through here.
void World::photograph() {
    FileSystem& fs = machine_.fs;
    std::set<std::uint64_t> allowedTrees;
    // The folders on the way to one the installer may make: only their names on that way may appear.
    const auto allowChain = [&](const Path& from, const Path& to) {
        // From /home/ada to /home/ada/Applications this allows the one name Applications in ada's
        // home. Folders that do not exist yet are passed over.
        Path at = from;
        for (const Path& part : to.lexically_relative(from)) {
            const Location here = fs.locate(at, true, 0);
            if (here.item) fs.allowedEntries.insert({here.item->id, part.string()});
            at /= part;
        }
    };
    for (const auto& user : users_) {
        allowChain(user->home, user->workDir());
        if (const Location workDir = fs.locate(user->workDir(), true, 0); workDir.item)
            allowedTrees.insert(workDir.item->id);
        allowChain(user->home, user->home / "Applications");
        destinations_.push_back({user->home / "Applications", std::nullopt, {}, false});
    }
    for (Destination& destination : destinations_) {
        const Location folder = fs.locate(destination.folder, true, 0);
        if (!folder.item) continue;
        for (const char* name : {"Tavrino.app", ".Tavrino-installing.app"}) {
            // Both names are allowed even when nothing has them yet, as the installer may create
            // them.
            fs.allowedEntries.insert({folder.item->id, name});
            if (const auto entry = fs.entryOf(folder.item, folder.mount, name)) allowedTrees.insert(entry->item->id);
        }
        const Path copy = destination.folder / "Tavrino.app";
        Attributes attributes;
        // Read without following links: a link in place of the copy is remembered by its target,
        // anything else by its tree.
        if (fs.lstat(copy, 0, attributes) == 0) {
            destination.hadCopy = true;
            if (attributes.kind == Kind::symlink)
                destination.oldLink = fs.locate(copy, false, 0).item->target;
            else
                destination.old = readTree(fs, copy);
        }
    }
    // Everything reached from the root outside those places is guarded, through mounts too.
    std::vector<std::pair<InodePtr, int>> pending{{fs.root(), 1}};
    // Hard links and mounts can lead to one item twice, so those seen are skipped; the allowed
    // trees are not entered.
    std::set<std::uint64_t> seen;
    while (!pending.empty()) {
        auto [item, mount] = pending.back();
        pending.pop_back();
        if (allowedTrees.count(item->id) != 0 || !seen.insert(item->id).second) continue;
        item->guarded = true;
        for (const auto& [name, entry] : item->entries) {
            // entryOf gives what a mount puts over the name, and the walk goes on there. The item
            // covered by it is marked too, since unmounting brings it back.
            const auto reached = fs.entryOf(item, mount, name);
            if (reached) pending.emplace_back(reached->item, reached->mount);
            if (reached && reached->item != entry && allowedTrees.count(entry->id) == 0) entry->guarded = true;
        }
    }
}

Process& World::launch(User& user, int launchIndex, bool primary) {
    auto owned = std::make_unique<Process>();
    Process& process = *owned;
    const int pid = nextPid_;
    // Pids rise by 1 to 3, so they are unique but not consecutive.
    nextPid_ += 1 + static_cast<int>(choices_.below(3));
    process.pid = pid;
    process.user = &user;
    process.launch = launchIndex;
    process.primary = primary;
    process.state.pid = pid;
    process.state.uid = user.uid;
    process.started = scheduler_.now();
    process.startStep = scheduler_.steps();
    // Moving the pointer leaves the Process where it is, so the reference used here and in the
    // callbacks below stays good; `processes_` keeps its records until the world goes.
    processes_[pid] = std::move(owned);
    machine_.processes[pid] = &process.state;
    user.launched = true;
    ++result_.processes;

    Traffic traffic;
    traffic.requested = [this, &process](const platform::Request& request, const Reply& reply) {
        requested(process, request, reply);
    };
    traffic.delivered = [this, &process](const Reply::Piece& piece) { delivered(process, piece); };
    auto workspace = std::make_unique<SimWorkspace>(*this, process);
    process.platform = std::make_unique<SimPlatform>(
        scheduler_, schedule_, process.state, server_, std::move(traffic), std::move(workspace),
        std::make_unique<SimRunLock>(*this, process), user.home, secret_,
        [this](const std::string& what) { violate("platform-contract", what); },
        [this, &process](const std::string&) { return answerAlert(process); });
    Thread& main = scheduler_.start(pid, "main", [this, &process] { runInstaller(process); }, &process.platform->main());
    // The queue exists before the thread that serves it, so it is told of the thread afterwards.
    process.platform->main().setThread(&main);
    startUserAgent(process);
    note("launch " + std::to_string(launchIndex) + ": pid " + std::to_string(pid) + " for " + user.name +
         (primary ? "" : ", while another runs"));
    return process;
}

// The program's entry point after its build settings: the launch's decision over the run lock,
// then the toolkit's event loop, then the run's end.
void World::runInstaller(Process& process) {
    SimPlatform& platform = *process.platform;
    const LaunchDecision launch = decideLaunch(platform.runLock(), platform.clock());
    // A launch handed over ends before an installer exists for it; a refused one goes on to show
    // its sentence but does not count as the run.
    if (launch.kind == LaunchDecision::Kind::handedOver) {
        exitProcess(process, Process::End::handedOver);
        return;
    }
    process.refused = launch.kind == LaunchDecision::Kind::refused;
    if (!process.refused) {
        // Looked at before this process sets its own flag; of two live runs of one user, the later
        // to pass the lock reports.
        for (const auto& [pid, other] : processes_) {
            if (other.get() != &process && other->user == process.user && other->state.alive && other->pastRunLock)
                violate("one-run", "pid " + std::to_string(process.pid) + " runs while pid " + std::to_string(pid) +
                                       " of the same user does");
        }
        process.pastRunLock = true;
        // What the download holds is what this run starts from, now that no other run has it.
        startGeneration(process);
        if (process.mustFetchNothing) note("pid " + std::to_string(process.pid) + " runs with the whole image held");
    }
    process.installer = std::make_unique<Installer>(platform);
    // Set before `run`, which queues the delegate's launch callback.
    process.installer->launchRefusal = launch.sentence;
    platform.application().setDelegate(process.installer.get());
    platform.application().setActivationPolicyRegular();
    const int status = platform.application().run();
    // endRun keeps `installing` once it has it, and the process ends at once: no installation starts.
    static_cast<void>(endRun(*process.installer, platform, status));
    exitProcess(process, Process::End::exited);
}

void World::exitProcess(Process& process, Process::End end) {
    // A second ending changes nothing, so a process already killed is not checked twice.
    if (!process.state.alive) return;
    process.state.alive = false;
    // An end that killProcess has set is kept.
    if (process.end == Process::End::running) process.end = end;
    scheduler_.endProcess(process.pid);
    // Locks go with the process, as the system would release them.
    machine_.releaseLocksOf(process.pid);
    releaseRunLocksOf(process.pid);
    checkEnded(process);
}

void World::killProcess(Process& process, Process::End end) {
    if (!process.state.alive) return;
    process.end = end;
    note("pid " + std::to_string(process.pid) + " " + endName(end));
    exitProcess(process, end);
}

// Every thread of the process has ended, so only endRun can still hold `installing`: it is let go
// before the mutex goes.
void World::releaseInstalling(Process& process) {
    if (!process.installer) return;
    // Leaves the mutex held whether or not endRun had it, so that the unlock below has something
    // to release.
    static_cast<void>(process.installer->installing.try_lock());
    process.installer->installing.unlock();
}

void World::teardown() {
    for (auto& [pid, process] : processes_) {
        // Being dead is not enough: threads still unwinding use the installer and the platform.
        // `exited` makes this happen once, and the record itself stays for later checks.
        if (process->exited || process->state.alive || scheduler_.hasThreads(pid)) continue;
        process->exited = true;
        releaseInstalling(*process);
        process->installer.reset();
        process->platform.reset();
        machine_.processes.erase(pid);
    }
}

void World::startUserAgent(Process& process) {
    // Sleeps without a deadline until a quit time is set, then until that time. The time is read
    // again after each wake, as it may have been set or moved meanwhile.
    process.userAgent = &scheduler_.start(process.pid, "user", [this, &process] {
        for (;;) {
            if (process.quitAt < 0) {
                scheduler_.block();
                continue;
            }
            if (scheduler_.now() < process.quitAt) {
                scheduler_.block(process.quitAt);
                continue;
            }
            // Cleared first, so that one quit time gives one click.
            process.quitAt = -1;
            clickQuit(process);
        }
    });
}

void World::clickQuit(Process& process) {
    if (!process.state.alive || !process.platform) return;
    note("the user quits pid " + std::to_string(process.pid));
    // Lets checkEnded accept an ending on a status that is neither success nor a known failure.
    process.terminateSent = true;
    // The window's button, the menu item or the window's close box, as the seed has it.
    SimApplication& app = process.platform->app();
    // Drawn now rather than on the main queue, so that the sequence of choices does not hang on
    // when the queue gets to it.
    const auto way = choices_.below(3);
    // The way drawn may not exist yet: without a button or a menu the close box is used, and
    // without a window the application is told to terminate.
    process.platform->main().async([&app, way] {
        if (way == 0 && app.window && app.window->button)
            app.window->button->action();
        else if (way == 1 && !app.menu.empty())
            app.menu.front().action();
        else if (app.window)
            app.closeWindow();
        else
            app.terminate();
    });
}

// SIGTERM: the event loop takes it and ends the run in order; once the loop has ended, a signal
// ends the process at once.
void World::terminateProcess(Process& process) {
    if (!process.state.alive || !process.platform) return;
    // Before `run` starts, the application is not running either; `terminating` tells that from a
    // loop that has ended.
    const bool loopOver = process.installer && !process.platform->app().running() && process.platform->app().terminating();
    note("SIGTERM to pid " + std::to_string(process.pid) + (loopOver ? ", whose event loop has ended" : ""));
    // Once the event loop has ended, a signal ends the process at once, as a kill does.
    if (loopOver) {
        killProcess(process, Process::End::killed);
        return;
    }
    process.terminateSent = true;
    SimApplication& app = process.platform->app();
    process.platform->main().async([&app] { app.terminateOnSignal("SIGTERM"); });
}

void World::killEverything() {
    for (auto& [pid, process] : processes_)
        if (process->state.alive) killProcess(*process, Process::End::killed);
    for (App& app : apps_) {
        if (!app.alive) continue;
        app.alive = false;
        scheduler_.endProcess(app.pid);
    }
}

void World::losePower(std::int64_t kept) {
    note("power loss");
    killEverything();
    const std::size_t uncommitted = machine_.fs.uncommittedChanges();
    // With 4 changes not yet on disk and a `kept` of 11, 11 % 5 passes 1: the number ranges from
    // none to all of them.
    machine_.fs.losePower(uncommitted == 0 ? 0 : static_cast<std::size_t>(kept) % (uncommitted + 1));
    machine_.locks.clear();
    // What the disk kept is where each folder's copy now starts from: a copy whose move was lost
    // was never there.
    for (Destination& destination : destinations_) {
        Attributes attributes;
        if (machine_.fs.lstat(destination.folder / "Tavrino.app", 0, attributes) != 0) destination.hadCopy = false;
    }
}

std::string World::statusOf(const Process& process) const {
    // Empty once teardown has taken the platform away, so an ending's status is read before that.
    if (!process.platform || !process.platform->app().window) return {};
    const auto* status = statusLine(*process.platform->app().window);
    return status ? status->stringValue() : std::string();
}

AlertAnswer World::answerAlert(Process& process) {
    static_cast<void>(process);
    AlertAnswer answer;
    const int key = toolRuns_["alert"]++;
    // A draw of 0 to 199 gives 0.5 to 20.4 seconds.
    answer.after = 0.5 + static_cast<double>(choices_.below(200)) / 10.0;
    if (const Item* decline = item(Fault::alertDecline, key)) {
        fired(*decline);
        answer.response = platform::Application::alertFirstButtonReturn + 1;
    } else if (const Item* dismiss = item(Fault::alertDismiss, key)) {
        fired(*dismiss);
        // The value runModalAlert also gives when the application's end dismisses the alert.
        answer.response = 0;
    } else {
        process.consented = true;
    }
    return answer;
}

void World::startGeneration(Process& process) {
    process.fetched.clear();
    process.restartsAllowed = 0;
    const Path workDir = process.user->workDir();
    std::int64_t held = 0;
    for (const Path& name : {workDir / (release().fileName + ".part"), workDir / release().fileName}) {
        const Location location = machine_.fs.locate(name, false, 0);
        // Just a plain file of the user's with a single link counts as held; a symbolic link, a
        // mount or another user's file gives no credit.
        if (location.error || !location.item || location.mountRoot || location.item->kind != Kind::file) continue;
        const Inode& file = *location.item;
        if (file.links != 1 || file.owner != process.user->uid) continue;
        // A download that holds bytes the server got wrong fails its check: fetching it again is right.
        if (file.mismatches != 0) {
            process.restartsAllowed = 1;
            continue;
        }
        // The longer of the two counts, not their sum: both start at offset 0.
        held = std::max(held, static_cast<std::int64_t>(file.data.size()));
    }
    // Ranges map a start to its end, so 500 held bytes are {0: 500}, and fetching any of them
    // again is an overlap.
    if (held > 0) process.fetched[0] = held;
    process.mustFetchNothing = held == static_cast<std::int64_t>(release().image.size());
}

void World::requested(Process& process, const platform::Request& request, const Reply& reply) {
    ++process.requests;
    note("pid " + std::to_string(process.pid) + " asks for " + request.url.substr(request.url.rfind('/') + 1) +
         (rangeStart(request) > 0 ? " from " + std::to_string(rangeStart(request)) : "") + ": " +
         (reply.connectError ? *reply.connectError : std::to_string(reply.head.statusCode)));
    // A reply made by an open window belongs to a fault that struck earlier, so it does not earn
    // that fault's allowance again.
    if (reply.fault && reply.window == Reply::Window::none) {
        process.allowedRequests += reply.extraRequests;
        process.allowedSeconds += reply.extraSeconds;
        if (reply.fault->fault == Fault::manifestSizeLie || reply.fault->fault == Fault::manifestWrongDigest)
            process.manifestLied = true;
    }
    // While the server is down, one more request is granted at most each 3 seconds: first failures
    // at 10, 11 and 13 s earn it at 10 and 13, and quicker retries use up the budget.
    if (reply.window == Reply::Window::down && scheduler_.now() - process.lastWindowAllowance >= 3) {
        process.lastWindowAllowance = scheduler_.now();
        ++process.allowedRequests;
        process.allowedSeconds += 5;
    }
    if (reply.restartAllowed) ++process.restartsAllowed;
    // Kept with the user, as the damaged bytes may stay in the download after this process ends.
    for (const std::int64_t offset : reply.corrupted) process.user->corrupted.insert(offset);
    if (reply.pastTheEnd) process.user->pastTheEnd = true;
    // Compared after the allowances, so the reply that brings a fault also pays for it.
    if (process.requests > process.allowedRequests)
        violate("process-ends", "pid " + std::to_string(process.pid) + " made " + std::to_string(process.requests) +
                                    " requests for the faults that struck it");
}

void World::delivered(Process& process, const Reply::Piece& piece) {
    if (tracing_)
        note("pid " + std::to_string(process.pid) + " took image bytes " + std::to_string(piece.imageOffset) + "-" +
             std::to_string(piece.imageOffset + static_cast<std::int64_t>(piece.length) - 1) +
             (piece.bytes.empty() ? "" : " (not as the image has them)"));
    if (process.mustFetchNothing && !process.manifestLied)
        violate("fetch-nothing", "pid " + std::to_string(process.pid) +
                                     " fetched image bytes although the whole image was held when it started");
    const std::int64_t first = piece.imageOffset;
    const std::int64_t end = first + static_cast<std::int64_t>(piece.length);
    // As the held ranges are disjoint, it is enough to check the last one starting at or before
    // the piece and the first one after it. With {0: 100} held, a piece from 100 is new and one
    // from 90 overlaps.
    auto overlap = process.fetched.upper_bound(first);
    bool overlaps = false;
    if (overlap != process.fetched.begin() && std::prev(overlap)->second > first) overlaps = true;
    if (overlap != process.fetched.end() && overlap->first < end) overlaps = true;
    if (overlaps) {
        // A manifest that lies about the image dooms every download of the run: each may start over.
        if (process.restartsAllowed == 0 && !process.manifestLied) {
            violate("fetched-once", "pid " + std::to_string(process.pid) + " fetched bytes " + std::to_string(first) +
                                        "-" + std::to_string(end - 1) + " again in one generation");
            return;
        }
        // An allowed overlap starts a new generation: what was fetched is forgotten and one
        // restart is spent. After a lying manifest the count may be 0 and stays there.
        process.fetched.clear();
        if (process.restartsAllowed > 0) --process.restartsAllowed;
    }
    std::int64_t from = first;
    std::int64_t to = end;
    // Ranges that merely touch are joined, which keeps the map disjoint and short. With {0: 100,
    // 150: 200}, adding 100 to 150 moves `from` back to 0, erases both and leaves {0: 200}.
    auto at = process.fetched.upper_bound(from);
    if (at != process.fetched.begin() && std::prev(at)->second >= from) {
        --at;
        from = at->first;
    }
    while (at != process.fetched.end() && at->first <= to) {
        to = std::max(to, at->second);
        at = process.fetched.erase(at);
    }
    process.fetched[from] = to;
}

void World::fireProcessEvents(int launchIndex) {
    Process* primary = nullptr;
    for (auto& [pid, process] : processes_)
        if (process->primary && process->launch == launchIndex) primary = process.get();
    if (!primary) return;
    for (std::size_t index = 0; index < plan_.items.size(); ++index) {
        const Item& entry = plan_.items[index];
        if (!isProcessEvent(entry.fault) || entry.launch != launchIndex || firedItems_.count(index) != 0) continue;
        // The key counts steps from the primary's launch: started at step 1200, a key of 300 is
        // due at 1500.
        if (scheduler_.steps() < primary->startStep + static_cast<std::uint64_t>(entry.key)) continue;
        // Tested for each event, as one before it in this pass may have ended the process.
        if (!primary->state.alive) continue;
        fired(entry);
        switch (entry.fault) {
        case Fault::kill:
            killProcess(*primary, Process::End::killed);
            break;
        case Fault::powerLoss:
            losePower(entry.a);
            break;
        case Fault::terminate:
            terminateProcess(*primary);
            break;
        case Fault::stop: {
            // An `a` of 450 gives 151 seconds, which the budget gets too, since the clock runs on
            // while the process is stopped.
            const double seconds = static_cast<double>(1 + entry.a % 300);
            Process& stopped = *primary;
            note("SIGSTOP to pid " + std::to_string(stopped.pid) + " for " + std::to_string(static_cast<int>(seconds)) + " s");
            stopped.allowedSeconds += seconds;
            // Its own threads cannot run from here on, so a thread of process 0 has to continue
            // it.
            scheduler_.stopProcess(stopped.pid);
            // The system itself sends the SIGCONT.
            scheduler_.start(0, "SIGCONT", [this, &stopped, seconds] {
                const double until = scheduler_.now() + seconds;
                while (scheduler_.now() < until) scheduler_.block(until);
                scheduler_.continueProcess(stopped.pid);
            });
            break;
        }
        case Fault::quitClick:
            clickQuit(*primary);
            break;
        case Fault::secondLaunch:
            launch(*primary->user, launchIndex, false);
            break;
        case Fault::otherUserLaunch:
            if (users_.size() > 1) {
                User& other = primary->user == users_[0].get() ? *users_[1] : *users_[0];
                launch(other, launchIndex, false);
            }
            break;
        default:
            break;
        }
    }
}

bool World::drive(int launchIndex) {
    while (!stopped_) {
        // Process events strike between steps, not in the middle of one.
        fireProcessEvents(launchIndex);
        if (stopped_) break;
        bool running = false;
        for (auto& [pid, process] : processes_) {
            if (!process->state.alive) continue;
            running = true;
            // Noted once, while the window shows it: the sentence is kept with the process, and
            // the user reads for 1 to 30 seconds before quitting.
            if (!process->failureSeen && process->installer && process->installer->finished &&
                isFailureSentence(statusOf(*process))) {
                process->failureSeen = true;
                process->sentence = statusOf(*process);
                process->quitAt = scheduler_.now() + 1 + static_cast<double>(choices_.below(30));
                scheduler_.wake(*process->userAgent);
            }
            checkBudget(*process);
        }
        // Dead processes may still have threads to unwind, and those need steps; copies of the
        // application left running do not keep the loop going.
        const bool unwinding = std::any_of(processes_.begin(), processes_.end(), [this](const auto& entry) {
            return !entry.second->state.alive && scheduler_.hasThreads(entry.first);
        });
        if (!running && !unwinding) break;
        // No thread is left to run, so a live process waits for something that will not come.
        if (!scheduler_.step()) {
            for (auto& [pid, process] : processes_)
                if (process->state.alive)
                    violate("process-ends", "pid " + std::to_string(pid) + " is stuck: \"" + statusOf(*process) +
                                                "\", and nothing of it can run");
            break;
        }
        teardown();
        if (stopped_) break;
        checkStep();
        if (scheduler_.steps() > stepLimit) violate("process-ends", "more than " + std::to_string(stepLimit) + " steps");
    }
    teardown();
    return !stopped_;
}

void World::checkBudget(Process& process) {
    const double running = scheduler_.now() - process.started;
    if (running > process.allowedSeconds)
        violate("process-ends", "pid " + std::to_string(process.pid) + " still runs after " +
                                    std::to_string(static_cast<long long>(running)) + " s: \"" + statusOf(process) + "\"");
}

// Often on the ending process's own thread: the checks' own look at the files ends no step there.
void World::checkEnded(Process& process) {
    const Machine::Quiet quiet(machine_);
    const std::string status = statusOf(process);
    // The order decides: a quit that comes after success still counts as installed, and after a
    // known failure as failed. An ending on neither sentence needs a quit to explain it.
    if (process.end == Process::End::exited) {
        if (status == installedSentence())
            process.end = Process::End::installed;
        else if (isFailureSentence(status))
            process.end = Process::End::failed;
        else if (process.terminateSent)
            process.end = Process::End::terminated;
        else
            violate("process-ends", "pid " + std::to_string(process.pid) + " ended on \"" + status + "\"");
    }
    if (process.end == Process::End::failed) process.sentence = status;
    // A launch that is not the run shows, at most, why: it writes nothing anywhere.
    if ((process.end == Process::End::handedOver || process.refused) && process.changes > 0)
        violate("one-run", "pid " + std::to_string(process.pid) + ", a launch that was not the run, made " +
                               std::to_string(process.changes) + " changes");
    note("pid " + std::to_string(process.pid) + " ends " + endName(process.end) + (status.empty() ? "" : ": " + status));
    // A killed process had no chance to detach, and one whose detach failed is excused.
    if ((process.end == Process::End::installed || process.end == Process::End::failed ||
         process.end == Process::End::terminated) &&
        !process.detachFailed) {
        for (const int id : process.attached)
            if (machine_.fs.mountWithId(id))
                violate("volume-detached", "pid " + std::to_string(process.pid) + " ended " + endName(process.end) +
                                               " with its volume still attached");
    }
    if (process.end == Process::End::installed && !process.detachFailed) checkWorkDirAfterInstall(process);
    checkNoSecret(*process.user);
}

// The user does what the sentence asks for.
void World::followAdvice(const std::string& sentence, const User& user) {
    FileSystem& fs = machine_.fs;
    note("the user follows: " + sentence);
    // The tests are independent, so a sentence asking for two things gets both done.
    if (sentence.find("free space") != std::string::npos) {
        // Room of 2^40 bytes, and -1 lifts the limit on writes.
        fs.disk()->capacity = 1LL << 40;
        fs.disk()->failAfterWrites = -1;
    }
    if (sentence.find("to the Trash") != std::string::npos) {
        for (Destination& destination : destinations_) {
            for (const char* name : {"Tavrino.app", ".Tavrino-installing.app"}) {
                const Location location = fs.locate(destination.folder / name, false, 0);
                if (!location.item || location.mountRoot) continue;
                // As an administrator would remove it, whoever owns what is in it.
                location.folder->entries.erase(location.name);
                // The entry was erased from the folder directly, so the file system's change
                // counter is raised by hand; restart does the same after clearing the mounts.
                ++fs.mutations;
                destination.hadCopy = false;
                destination.old.reset();
                destination.oldLink.clear();
            }
        }
    }
    if (sentence.find("Tavrino is still open") != std::string::npos) {
        for (App& app : apps_) {
            if (!app.alive) continue;
            app.alive = false;
            scheduler_.endProcess(app.pid);
        }
    }
    if (sentence.find("does not respond") != std::string::npos) {
        // Just this user's processes are killed, while the advice above closes the open copies of
        // all users.
        for (auto& [pid, process] : processes_)
            if (process->state.alive && process->user == &user) killProcess(*process, Process::End::killed);
    }
    if (sentence.find("Restart your computer") != std::string::npos) restart();
}

void World::restart() {
    note("the user restarts the computer");
    killEverything();
    // An orderly restart writes everything out first, where losePower may drop changes.
    machine_.fs.synchronizeAll();
    machine_.fs.mounts().clear();
    ++machine_.fs.mutations;
    machine_.locks.clear();
    runLocks_.clear();
}

void World::finalAdvice() {
    for (const auto& user : users_) {
        // These are words followAdvice searches for, not whole sentences. A full disk or an open
        // copy is a state of the machine that honest_ does not undo.
        followAdvice("free space", *user);
        followAdvice("Tavrino is still open", *user);
    }
    // The old copy is thrown away just for planned faults that concern one; otherwise the honest
    // launches have to cope with what is there.
    for (const Item& entry : plan_.items)
        if (entry.fault == Fault::undeletableOldCopy || entry.fault == Fault::stuckStaging ||
            entry.fault == Fault::mountInOldCopy)
            followAdvice("to the Trash", *users_[0]);
}

RunResult World::run() {
    build();
    plant();
    photograph();
    for (int index = 0; index < plan_.launches && !stopped_; ++index) {
        launch(*users_[0], index, true);
        if (!drive(index)) break;
        // Takes in the other processes started under this index too, each followed for its own
        // user.
        for (const auto& [pid, process] : processes_)
            if (process->launch == index && process->end == Process::End::failed)
                followAdvice(process->sentence, *process->user);
    }
    if (!stopped_) {
        // Ends the faults looked up by key here; the server keeps a switch of its own.
        honest_ = true;
        server_.beHonest();
        finalAdvice();
        note("the faults are used up");
        // Numbers from here on lie past the planned launches, as process events are tied to a
        // launch's number.
        const int last = plan_.launches;
        for (const auto& user : users_) {
            // A user whose installer was not launched before has no run to finish.
            if (!user->launched || stopped_) continue;
            // A sentence that asks the user to do something gets it done, and one more launch.
            for (int attempt = 0; attempt < 3 && !stopped_; ++attempt) {
                Process& final = launch(*user, last + attempt, true);
                drive(last + attempt);
                if (stopped_ || final.end == Process::End::installed) break;
                // What the user can act on, and what settles by itself (another installation ends).
                const bool actionable = std::any_of(
                    std::begin(actionableAdvice), std::end(actionableAdvice),
                    [&](const char* advice) { return final.sentence.find(advice) != std::string::npos; });
                // Three launches at most: an actionable failure of the first two is acted on and
                // tried again, while a failure of the third is a violation whatever it says.
                if (attempt < 2 && actionable) {
                    followAdvice(final.sentence, *user);
                    continue;
                }
                violate("honest-installs", "the launch after every fault, for " + user->name + ", ended " +
                                               endName(final.end) + ": \"" + final.sentence + "\"");
            }
        }
    }
    result_.steps = scheduler_.steps();
    result_.seconds = scheduler_.now();
    return result_;
}

}  // namespace sim
