#pragma once

#include <QIcon>

namespace platform {

// The installer's own icon: a blue rounded square with an arrow pointing down into a tray, painted
// at 16 to 256 pixels. Needs the QGuiApplication.
QIcon installerIcon();

}  // namespace platform
