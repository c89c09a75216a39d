#pragma once

#include <QObject>

#include <functional>

namespace platform {

// Runs `then` once, on the main thread, when the first window on screen has been painted (on the
// turn of the event loop after its paint, so that the picture has gone to the display), at once
// when no window is on screen, and a second from now at the latest: a window may be hidden before
// it is ever painted. Nothing runs once `context` is destroyed. Main thread.
void afterFirstPaint(QObject& context, std::function<void()> then);

}  // namespace platform
