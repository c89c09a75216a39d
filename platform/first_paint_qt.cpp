/*
 * Holds a callback back until a visible top-level widget has been painted, with a timer as
 * fallback. The paint filter and the timer share one holder; whichever fires first empties it, so
 * the other finds nothing to run.
 */
#include "first_paint_qt.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <utility>

namespace platform {
namespace {

constexpr int patienceMilliseconds = 1000;

// Tells once that the widget it watches has had a paint event.
class PaintWatch final : public QObject {
public:
    PaintWatch(QObject& context, std::function<void()> painted) : QObject(&context), painted_(std::move(painted)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && painted_) {
            // Emptied before the call, as more paint events can arrive before deleteLater takes
            // effect; a moved-from std::function need not be empty.
            auto painted = std::move(painted_);
            painted_ = nullptr;
            painted();
            deleteLater();
        }
        // The filter sees the event before the widget does; false lets the painting go ahead, and
        // the zero timer runs after it.
        return false;
    }

private:
    std::function<void()> painted_;
};

}  // namespace

void afterFirstPaint(QObject& context, std::function<void()> then) {
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    const auto runOnce = [pending] {
        if (!*pending) return;
        auto run = std::move(*pending);
        *pending = nullptr;
        run();
    };
    QWidget* shown = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible()) {
            shown = widget;
            break;
        }
    }
    if (!shown) {
        // Even here `then` waits for the event loop and never runs inside this call.
        QTimer::singleShot(0, &context, runOnce);
        return;
    }
    // The watch is the context's child, so the context outlives every call it makes.
    shown->installEventFilter(
        new PaintWatch(context, [&context, runOnce] { QTimer::singleShot(0, &context, runOnce); }));
    QTimer::singleShot(patienceMilliseconds, &context, runOnce);
}

}  // namespace platform
