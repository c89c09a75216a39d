// What waits for the first paint of the window: it runs after that paint, once, and never after
// its context has gone.
#include <QCoreApplication>
#include <QMainWindow>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/first_paint_qt.h"
#include "qt_fixture.h"

namespace window_tests {
namespace {

// In milliseconds; an upper limit for a wait that normally ends as soon as its condition holds.
constexpr int waitLimitMs = 20000;

// Records the paint events of the widget it watches, in one list with the runs.
class Recorder final : public QObject {
public:
    // Plain character pointers, so the tests turn one side into a std::string to compare text, not
    // addresses.
    std::vector<const char*> happened;

protected:
    // A filter sees the event before the window does. Returning false passes it on, so the window
    // still paints.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) happened.push_back("paint");
        return false;
    }
};

using FirstPaintTest = QtFixture;

TEST_F(FirstPaintTest, RunsOnceAfterTheShownWindowIsPainted) {
    QObject context;
    Recorder recorder;
    QMainWindow window;
    window.resize(200, 100);
    window.installEventFilter(&recorder);
    window.show();
    platform::afterFirstPaint(context, [&] { recorder.happened.push_back("run"); });
    // Neither a paint nor a run has happened yet, because no events have been processed since
    // show().
    EXPECT_TRUE(recorder.happened.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.happened.empty() && recorder.happened.back() == std::string("run"); },
                                waitLimitMs));
    // The first entry is the paint, so the run came after it.
    EXPECT_EQ(recorder.happened.front(), std::string("paint"));
    // Asks for a second paint, which must not bring a second run.
    window.update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.happened.back() == std::string("paint"); }, waitLimitMs));
    // Gives a run that was wrongly queued by the second paint a chance to be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(std::count(recorder.happened.begin(), recorder.happened.end(), std::string("run")), 1);
}

TEST_F(FirstPaintTest, RunsOnTheNextTurnWhenNoWindowIsShown) {
    QObject context;
    int runs = 0;
    platform::afterFirstPaint(context, [&] { ++runs; });
    // Still zero right after the call: even with nothing to wait for, the function is not run on
    // the spot.
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, waitLimitMs));
}

TEST_F(FirstPaintTest, NothingRunsOnceTheContextIsGone) {
    int runs = 0;
    Recorder recorder;
    QMainWindow window;
    window.resize(200, 100);
    window.installEventFilter(&recorder);
    window.show();
    {
        // Destroyed at the end of this block, before any event is processed, so the first paint
        // comes when the context is already gone.
        QObject context;
        platform::afterFirstPaint(context, [&] { ++runs; });
    }
    // Waits for the paint itself, so the zero below cannot mean merely that the moment never came.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.happened.empty(); }, waitLimitMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace window_tests
