#pragma once

#include <memory>

#include "dispatch.h"

namespace platform {

// The main queue on the Qt event loop of the GUI thread. Call it on the GUI thread, after the
// QApplication exists; it must be destroyed before the QApplication. Once the event loop has ended,
// sync runs nothing and returns at once.
std::unique_ptr<MainQueue> makeQtMainQueue();

}  // namespace platform
