/*
 * Runs the real Qt application object and checks how it starts, ends and asks questions. Most runs
 * have the same shape: a delegate's onLaunch builds the window and queues the next step, run()
 * keeps the event loop going until something terminates it, and the exit code and the delegate's
 * counts are compared afterwards. A timed exit with code 1 stands by in case nothing ends the
 * loop. Modal alerts block their caller, so a polling timer set up beforehand answers them from
 * inside the alert's own event loop.
 */
#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qt_fixture.h"

namespace window_tests {
namespace {

// In milliseconds. The queue's after() takes seconds, so it is divided by 1000.0 there and gives
// 20.0.
constexpr int waitLimitMs = 20000;

struct QuitPath {
    const char* name;
    std::function<void(const InstallerWindow&)> quit;
};

// Prints the path's name in a failure in place of the raw bytes of the struct.
void PrintTo(const QuitPath& path, std::ostream* out) { *out << path.name; }

// Looks one level deep, through the items of each top-level menu, and gives null when no text
// matches. Each top-level entry must have a menu of its own, since menu() is used without a test.
QAction* quitItem(QMainWindow& window) {
    for (QAction* menu : window.menuBar()->actions()) {
        for (QAction* item : menu->menu()->actions()) {
            if (item->text() == "Quit Install Tavrino") return item;
        }
    }
    return nullptr;
}

// Four ways a user can quit, each acting on a window that is already built. The close box goes
// through the QWindow, below the widget.
const QuitPath quitPaths[] = {
    {"CloseBox",
     [](const InstallerWindow& installer) { installer.widget().windowHandle()->close(); }},
    {"Button",
     [](const InstallerWindow& installer) {
         // Takes the first push button found in the window.
         QTest::mouseClick(installer.widget().findChild<QPushButton*>(), Qt::LeftButton);
     }},
    {"CtrlQ",
     [](const InstallerWindow& installer) {
         // A shortcut reaches its action only in the active window, so activation comes first. A
         // failed assertion leaves just this lambda; the run then ends by the time limit with code
         // 1.
         ASSERT_TRUE(QTest::qWaitForWindowActive(&installer.widget()));
         QTest::keyClick(&installer.widget(), Qt::Key_Q, Qt::ControlModifier);
     }},
    {"MenuItem",
     [](const InstallerWindow& installer) {
         QAction* item = quitItem(installer.widget());
         ASSERT_NE(item, nullptr);
         item->trigger();
     }},
};

class QuitTest : public QtFixture, public testing::WithParamInterface<QuitPath> {};

// Whatever the way out, the run returns 0, having launched once and reported its end once.
TEST_P(QuitTest, EndsTheRunWithOneWillTerminate) {
    RecordingDelegate delegate;
    // Declared outside onLaunch so that the window is still there to be closed after run() has
    // returned.
    InstallerWindow installer;
    delegate.onLaunch = [&] {
        installer = buildInstallerWindow(*application_);
        // Queued, not called at once, so the quit arrives in a later turn of the event loop, after
        // onLaunch has returned.
        queue_->async([&] { GetParam().quit(installer); });
        // Stops a run that no quit path ended, so the failure shows instead of a hang.
        queue_->after(waitLimitMs / 1000.0, [] { QCoreApplication::exit(1); });
    };
    application_->setDelegate(&delegate);

    // The time limit exits with 1, so a 0 also shows that the quit path ended the run.
    EXPECT_EQ(application_->run(), 0);
    EXPECT_EQ(delegate.launches, 1);
    EXPECT_EQ(delegate.terminations, 1);

    // The other ways, after the end, run nothing more.
    application_->terminate();
    // Closing the widget after the end must not count as another termination.
    installer.widget().close();
    EXPECT_EQ(delegate.terminations, 1);
}

// Uses the path names in the test names, so they have to stay unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Paths, QuitTest, testing::ValuesIn(quitPaths),
                         [](const testing::TestParamInfo<QuitPath>& path) {
                             return path.param.name;
                         });

using LaunchTest = QtFixture;

// A signal at start-up can end the run before it launches: then nothing launches.
TEST_F(LaunchTest, ATerminationBeforeLaunchLeavesNothingToLaunch) {
    RecordingDelegate delegate;
    application_->setDelegate(&delegate);
    // Queued before run(), so it is waiting when the event loop starts. The end is still reported
    // once, though no launch came before it.
    queue_->async([&] { application_->terminate(); });

    EXPECT_EQ(application_->run(), 0);
    EXPECT_EQ(delegate.launches, 0);
    EXPECT_EQ(delegate.terminations, 1);
}

// Answers the next modal alert once it is up, while the returned timer lives.
std::unique_ptr<QTimer> answerAlert(std::function<void(QMessageBox&)> answer) {
    // The caller keeps the returned timer until the alert has closed; destroying it stops the
    // polling. The lambda holds a plain pointer to the timer, which is fine because the timer owns
    // the connection.
    auto poll = std::make_unique<QTimer>();
    QObject::connect(poll.get(), &QTimer::timeout, poll.get(),
                     [timer = poll.get(), answer = std::move(answer)] {
                         auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                         // The timer can fire before the box exists or is on screen; it then tries
                         // again 10 milliseconds later.
                         if (!box || !box->isVisible()) return;
                         // Stopped before answering, because the answer may process events and a
                         // further tick would answer a second time.
                         timer->stop();
                         answer(*box);
                     });
    poll->start(10);
    return poll;
}

// Compares the whole text, and returns right after the click because the click may close the box.
// A title that is not found is reported as a failure.
void clickButton(QMessageBox& box, const QString& title) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == title) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    ADD_FAILURE() << "no button " << title.toStdString();
}

using AlertTest = QtFixture;

// The response is 1000 plus the button's position, so the first gives 1000 and the second 1001.
// Dismissing the alert gives 0, even when a button named Cancel is there: Escape does not count as
// choosing it.
TEST_F(AlertTest, ReturnsTheResponseOfTheButtonChosenAndNoButtonsWhenDismissed) {
    const struct {
        const char* name;
        std::vector<std::string> buttons;
        std::function<void(QMessageBox&)> answer;
        int expected;
    } cases[] = {
        {"first",
         {"Quit Tavrino", "Cancel"},
         [](QMessageBox& box) { clickButton(box, "Quit Tavrino"); },
         1000},
        {"second",
         {"Quit Tavrino", "Cancel"},
         [](QMessageBox& box) { clickButton(box, "Cancel"); },
         1001},
        {"return",
         {"Quit Tavrino", "Cancel"},
         [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); },
         1000},
        {"escape",
         {"Quit Tavrino", "Cancel"},
         [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); },
         0},
        {"escape, one button",
         {"OK"},
         [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); },
         0},
        {"closed", {"OK"}, [](QMessageBox& box) { box.windowHandle()->close(); }, 0},
    };
    const InstallerWindow installer = buildInstallerWindow(*application_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString text, informative;
        QList<QString> titles;
        // The timer has to be running before runModalAlert blocks. The box is reachable only from
        // this callback, so its texts are copied out here and compared later.
        const auto answering = answerAlert([&](QMessageBox& box) {
            text = box.text();
            informative = box.informativeText();
            for (QAbstractButton* button : box.buttons()) titles.push_back(button->text());
            // The first button is the default one, which is why Return gives 1000.
            EXPECT_EQ(box.defaultButton(), box.buttons().front());
            c.answer(box);
        });
        const int response =
            application_->runModalAlert("Tavrino is running", "Quit it to go on.", c.buttons);
        EXPECT_EQ(response, c.expected);
        EXPECT_EQ(text, "Tavrino is running");
        EXPECT_EQ(informative, "Quit it to go on.");
        QList<QString> expectedTitles;
        for (const std::string& title : c.buttons)
            expectedTitles.push_back(QString::fromStdString(title));
        EXPECT_EQ(titles, expectedTitles);
    }
}

// The worker waits inside sync() while the GUI thread shows the alert, then reads on with the
// answer in place.
TEST_F(AlertTest, ABackgroundThreadAsksThroughSyncAndGetsTheAnswer) {
    RecordingDelegate delegate;
    InstallerWindow installer;
    int response = 0;
    std::thread worker;
    // Declared out here so that the timer outlives onLaunch, which returns before the alert is up.
    std::unique_ptr<QTimer> answering;
    delegate.onLaunch = [&] {
        installer = buildInstallerWindow(*application_);
        // Set up on the GUI thread, whose event loop is the one that fires the timer, and before
        // the worker can ask.
        answering = answerAlert([](QMessageBox& box) { clickButton(box, "Cancel"); });
        worker = std::thread([&] {
            queue_->sync([&] {
                response = application_->runModalAlert("Question", "", {"OK", "Cancel"});
            });
            // Queued only after sync() has returned, so the run cannot end before the answer is
            // stored.
            queue_->async([&] { application_->terminate(); });
        });
        queue_->after(waitLimitMs / 1000.0, [] { QCoreApplication::exit(1); });
    };
    application_->setDelegate(&delegate);
    EXPECT_EQ(application_->run(), 0);
    // Joined before response is read, and before the locals it refers to go away.
    worker.join();
    EXPECT_EQ(response, 1001);
    EXPECT_EQ(delegate.terminations, 1);
}

}  // namespace
}  // namespace window_tests
