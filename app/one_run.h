#pragma once

#include <string>

#include "platform/dispatch.h"
#include "platform/run_lock.h"

// How a launch goes on, decided before the application starts.
struct LaunchDecision {
    enum class Kind {
        run,         // this launch holds the lock: it is the run
        handedOver,  // a run still working came to the front instead: end now, with status 0,
                     // having shown and written nothing
        refused,     // this launch cannot be the run: it shows `sentence` as its failure and
                     // touches nothing else
    };
    Kind kind = Kind::run;
    std::string sentence;
    bool operator==(const LaunchDecision&) const = default;
};

// What a refused launch tells the user.
inline constexpr const char* noAnswerSentence =
    "The installer is already open but does not respond. Quit it, then open the installer again.";
inline constexpr const char* cannotHoldSentence =
    "The installer could not make sure that it runs only once. Restart your computer, then open the "
    "installer again.";

// Main thread, before the event loop starts. One run at a time: takes the lock, or asks its holder.
// A run still working comes to the front and this launch is handed over; a run that has ended quits,
// and once the lock has come free (within a few seconds) this launch is the run; a holder that does
// not answer within a few seconds, or a lock that cannot be held, refuses this launch. The waits
// are the clock's sleeps and the lock's own time limit.
LaunchDecision decideLaunch(platform::RunLock& lock, platform::Clock& clock);
