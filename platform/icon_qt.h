#pragma once

#include <QIcon>

namespace platform {

// The installer's own icon: a blue rounded square with an arrow pointing down into a tray, painted
// at the size asked for, each time it is asked for. Needs the QGuiApplication.
QIcon installerIcon();

}  // namespace platform
