#pragma once

#include <functional>

namespace platform {

// One run at a time for a user and a working directory, as the desktop opens an application that
// is already running instead of starting a second copy. Held, the lock stays held for as long as
// the object lives, whatever happens to the working directory on disk, and no child process gets
// it. Only a run of this program by this user counts as a holder, and only a launch of this
// program by this user is ever answered.
class RunLock {
public:
    enum class State {
        held,           // this object holds it
        heldElsewhere,  // something else holds it: ask tells what
        unavailable,    // it cannot be held here at all
    };

    // What a later launch hears from the holder.
    enum class Reply {
        cameForward,  // a run still working: it has come to the front
        quitting,     // a run that has ended: it quits now; also a holder that went away unasked
        noAnswer,     // nothing came within the time limit (a stopped run, for one)
        notARun,      // the holder is no run of this program by this user; it is not believed
    };

    virtual ~RunLock() = default;

    // Main thread, before the event loop; again after heldElsewhere, to see whether it has come
    // free. Takes the lock when it is free and returns at once; once held, stays held.
    virtual State take() = 0;

    // Main thread, before the event loop, after take() said heldElsewhere. Asks the holder once,
    // waiting at most `seconds` for its reply; quitting also when the lock has come free meanwhile.
    virtual Reply ask(double seconds) = 0;

    // Main thread, while held, once the event loop can run. From then on each later launch's
    // question arrives as a call of answer on the main thread, from the event loop (also while a
    // modal alert is open); answer returns cameForward or quitting, and the launch is told so.
    // Questions that came before this call are answered then.
    virtual void serve(std::function<Reply()> answer) = 0;
};

}  // namespace platform
