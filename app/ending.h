#pragma once

#include "platform/platform.h"

class Installer;

// Main thread, once the event loop of installer has returned: what is left of the run before the
// process ends, which then ends without tearing down what it uses. Returns the exit status for the
// loop's status.
//
// Termination cancelled the transfer; ending the session waits for its completion, which flushes
// and closes the part file. Termination also stopped the tool of an installation under way, which
// then cleans up (staging copy, volume, download back to the part file): that is waited for, a
// moment at most, in short sleeps of the platform's clock, and an installation that would only
// start now never does. Other work (a hash) is not waited for.
int endRun(Installer& installer, platform::Platform& platform, int loopStatus);
