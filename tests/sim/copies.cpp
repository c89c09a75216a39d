// The running copies of Tavrino: what the workspace finds, asks to quit and opens.
#include "tests/sim/world.h"

namespace sim {

std::vector<int> World::runningCopies(int uid) const {
    std::vector<int> running;
    for (const App& app : apps_)
        if (app.alive && app.uid == uid) running.push_back(app.pid);
    return running;
}

void World::quitCopy(int pid, Process& asking) {
    if (!asking.consented)
        violate("consent", "pid " + std::to_string(asking.pid) + " asked a running copy to quit without the user's consent");
    for (App& app : apps_) {
        // A stubborn copy never takes the request, and a second request to the same copy changes
        // nothing.
        if (app.pid != pid || !app.alive || app.stubborn || app.quitRequested) continue;
        app.quitRequested = true;
        // The copy's thread sleeps in block() and looks at quitRequested only once woken.
        if (app.thread) scheduler_.wake(*app.thread);
    }
}

bool World::openCopy(const Path& bundle, int uid) {
    Attributes program;
    if (machine_.fs.stat(bundle / "Contents" / "MacOS" / "Tavrino", uid, program) != 0 || program.kind != Kind::file)
        return false;
    // The thread's body keeps a reference to this element, so apps_ must not move its elements
    // when it grows.
    App& app = apps_.emplace_back();
    app.pid = nextPid_++;
    app.uid = uid;
    app.bundle = bundle;
    app.thread = &scheduler_.start(app.pid, "Tavrino", [this, &app] {
        while (!app.quitRequested) scheduler_.block();
        // Asked at 10 with a delay of 2, the copy counts as running until 12; the loop blocks
        // again if it is woken sooner.
        const double until = scheduler_.now() + app.quitDelay;
        while (scheduler_.now() < until) scheduler_.block(until);
        app.alive = false;
    });
    note("Tavrino opened from " + bundle.string() + " as pid " + std::to_string(app.pid));
    return true;
}

}  // namespace sim
