#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/run_lock.h"
#include "tests/sim/machine.h"
#include "tests/sim/plan.h"
#include "tests/sim/platform_sim.h"
#include "tests/sim/release.h"
#include "tests/sim/server.h"

class Installer;

namespace sim {

// A broken invariant: its name, what broke it, and when.
struct Violation {
    std::string invariant;
    std::string detail;
    std::uint64_t step = 0;
    double time = 0;
};

// What one seed's run gives.
struct RunResult {
    std::optional<Violation> violation;
    std::array<std::uint64_t, faultCount> fired{};
    std::uint64_t steps = 0;
    double seconds = 0;  // virtual
    int processes = 0;
    std::vector<std::string> trace;
};

// The build settings every simulated launch runs with, set once before the first.
void applyBuildSettings();

// The invariants, by the names the table shows.
const std::vector<std::string>& invariantNames();

// A user of the simulated machine, with a home folder and a working directory in it.
struct User {
    int uid = 0;
    std::string name;
    Path home;
    Path support() const { return home / ".local" / "share"; }
    Path workDir() const { return support() / "Quorvel" / "installer"; }
    bool launched = false;
    // Image offsets the server sent wrong bytes for, and whether it sent bytes past the image's
    // end: what a download of this user's may hold that is not the image.
    std::set<std::int64_t> corrupted;
    bool pastTheEnd = false;
};

// A running copy of Tavrino: one the user started, or the one an install opened.
struct App {
    int pid = 0;
    int uid = 0;
    Path bundle;
    bool alive = true;
    bool stubborn = false;  // ignores a quit request
    bool quitRequested = false;
    double quitDelay = 0.5;
    Thread* thread = nullptr;
};

// One launch of the installer: a process of its own over what earlier ones left.
struct Process {
    // In this order for endName.
    enum class End { running, installed, failed, terminated, killed, handedOver, exited };

    int pid = 0;
    User* user = nullptr;
    int launch = 0;  // the launch it belongs to
    bool primary = false;
    ProcessState state;
    std::unique_ptr<SimPlatform> platform;
    std::unique_ptr<Installer> installer;
    End end = End::running;
    bool exited = false;  // every thread of it has ended
    bool terminateSent = false;
    bool pastRunLock = false;
    bool refused = false;  // the launch could not be the run: it shows why and touches nothing
    int changes = 0;       // changes it made to the file systems
    bool consented = false;
    double started = 0;
    std::uint64_t startStep = 0;
    // What it may cost: requests and seconds, grown by every fault that strikes it.
    int requests = 0;
    int allowedRequests = 6;
    double allowedSeconds = 1800;
    double lastWindowAllowance = -1e9;
    // The image bytes fetched in the current generation, as intervals [first, end).
    std::map<std::int64_t, std::int64_t> fetched;
    // Restarts from byte 0 that what the server sent made legitimate, each taken by one restart.
    int restartsAllowed = 0;
    bool mustFetchNothing = false;
    bool manifestLied = false;
    // The volumes it attached, and whether a detach of its failed (so one may stay behind).
    std::vector<int> attached;
    bool detachFailed = false;
    Thread* userAgent = nullptr;
    double quitAt = -1;  // when the simulated user quits it
    bool failureSeen = false;
    std::string sentence;
};

// The simulated world of one seed: the machine, its users, the server, the processes, the plan
// being carried out, and the invariants checked after every step.
class World {
public:
    World(const Plan& plan, bool trace);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    RunResult run();

    // Entry points for the simulated platform.
    platform::ProcessResult runTool(const std::string& path, const std::vector<std::string>& arguments,
                                    std::stop_token stop);
    bool processRunning(int pid) const;
    std::vector<int> runningCopies(int uid) const;
    void quitCopy(int pid, Process& asking);
    bool openCopy(const Path& bundle, int uid);

    // The run lock's side in the world: one slot for each user and working directory.
    platform::RunLock::State takeRunLock(Process& process);
    platform::RunLock::Reply askRunLock(Process& process, double seconds);
    void serveRunLock(Process& process, std::function<platform::RunLock::Reply()> answer);

    Process* processOf(int pid);
    Process* callingProcess();
    void violate(const std::string& invariant, const std::string& detail);
    void note(const std::string& line);
    void fired(const Item& item);
    const Item* item(Fault fault, int key) const;
    const Item* itemIn(Fault first, Fault last, int key) const;
    Scheduler& scheduler() { return scheduler_; }

private:
    // The machine as the seed begins: folders, users, tools, and what the plan plants.
    void build();
    void plant();
    void photograph();
    // Launches the installer for user; secondary launches are those a plan item starts while
    // another runs.
    Process& launch(User& user, int launchIndex, bool primary);
    void runInstaller(Process& process);
    void exitProcess(Process& process, Process::End end);
    void killProcess(Process& process, Process::End end);
    // Kills every installer still alive and every running copy of Tavrino, as the machine going
    // down does.
    void killEverything();
    void losePower(std::int64_t kept);
    void teardown();
    void releaseInstalling(Process& process);
    void startUserAgent(Process& process);
    void terminateProcess(Process& process);
    void clickQuit(Process& process);
    // Runs steps until every installer has ended; false when a violation stopped the run.
    bool drive(int launchIndex);
    void fireProcessEvents(int launchIndex);
    void followAdvice(const std::string& sentence, const User& user);
    // The user restarts the machine in order: every process ends, every volume goes, and what was
    // written is on the disk.
    void restart();
    void finalAdvice();
    std::string statusOf(const Process& process) const;
    AlertAnswer answerAlert(Process& process);
    void requested(Process& process, const platform::Request& request, const Reply& reply);
    void delivered(Process& process, const Reply::Piece& piece);
    void startGeneration(Process& process);

    // Invariants.
    void checkStep();
    void checkPart(const User& user);
    void checkApplications();
    void checkEnded(Process& process);
    void checkWorkDirAfterInstall(const Process& process);
    void checkBudget(Process& process);
    void checkNoSecret(const User& user);

    // Tools.
    platform::ProcessResult attach(const std::vector<std::string>& arguments, const Item* fault, std::stop_token stop);
    platform::ProcessResult detach(const std::vector<std::string>& arguments, const Item* fault);
    platform::ProcessResult codesign(const std::vector<std::string>& arguments, const Item* fault, std::stop_token stop);
    platform::ProcessResult ditto(const std::vector<std::string>& arguments, const Item* fault, std::stop_token stop);
    bool toolPause(double seconds, std::stop_token& stop);

    struct Question {
        Thread* asker = nullptr;
        std::optional<platform::RunLock::Reply> reply;
        bool waiting = true;
    };
    struct RunLockSlot {
        int holder = 0;
        bool foreign = false;  // another program has the lock's name, until the machine restarts
        std::function<platform::RunLock::Reply()> answer;
        std::vector<std::shared_ptr<Question>> asked;  // questions the holder has not served yet
        std::vector<std::shared_ptr<Question>> waiting;
    };
    RunLockSlot& runLockSlot(const Process& process);
    void putQuestion(RunLockSlot& slot, const std::shared_ptr<Question>& question);
    void releaseRunLocksOf(int pid);
    bool isFailureSentence(const std::string& text) const;

    const Plan& plan_;
    const bool tracing_;
    Random schedule_;
    Random choices_;
    Scheduler scheduler_;
    Machine machine_;
    Server server_;
    RunResult result_;
    std::vector<std::unique_ptr<User>> users_;
    std::map<int, std::unique_ptr<Process>> processes_;
    std::list<App> apps_;
    std::set<std::uint64_t> firedItems_;
    int nextPid_ = 300;
    std::map<std::string, int> toolRuns_;
    bool honest_ = false;
    bool stopped_ = false;
    // The Applications folders in play, and whether a whole copy was ever there.
    struct Destination {
        Path folder;
        std::optional<Tree> old;
        std::string oldLink;  // the old copy was a link to this
        bool hadCopy = false;
    };
    std::vector<Destination> destinations_;
    std::uint64_t mutations_ = 0;
    // Names in working directories that a planted item took and that must stay.
    std::map<int, std::set<std::string>> plantedKeep_;
    bool canSwap_ = true;
    std::map<std::pair<int, std::string>, RunLockSlot> runLocks_;
    // The password and token in the addresses a run goes through; empty when they hold none.
    std::string secret_;
};

}  // namespace sim
