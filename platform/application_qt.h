#pragma once

#include <memory>

#include "toolkit.h"

namespace platform {

// The application object on a QApplication it creates and owns; argc and argv must outlive it.
// Make it first, on the thread that becomes the GUI thread. Windows it makes, and the main queue,
// must be destroyed before it.
//
// The menu given to setMainMenu goes into a menu bar of every window it makes, before or after the
// call. Closing the last of its windows terminates when the delegate says so. terminate() runs
// applicationWillTerminate once, whichever way it is reached and however often.
std::unique_ptr<Application> makeQtApplication(int& argc, char** argv);

}  // namespace platform
