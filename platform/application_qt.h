#pragma once

#include <memory>
#include <string>

#include "toolkit.h"

namespace platform {

// The application object on a QApplication it creates and owns. The toolkit is given the program's
// name and nothing else, so no command line ever reaches it (-platform, -reverse, -stylesheet...).
// Make it first, on the thread that becomes the GUI thread. Windows it makes, and the main queue,
// must be destroyed before it.
//
// The menu given to setMainMenu goes into a menu bar of every window it makes, before or after the
// call. Closing the last of its windows terminates when the delegate says so. terminate() runs
// applicationWillTerminate once, whichever way it is reached and however often.
std::unique_ptr<Application> makeQtApplication(const std::string& programName);

}  // namespace platform
