/*
 * Implements the application object on Qt: launch, windows, menu, alerts and termination. Each
 * window made here gets the close watcher as an event filter, so a close request reaches
 * windowClosing, which asks the delegate and may call terminate; that tells the delegate and then
 * ends the event loop started by run. Callers own the windows, and the list kept here holds only
 * guarded pointers to their widgets. The delegate must be set before the event loop delivers the
 * launch call, which is skipped without one.
 */
#include "application_qt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "icon_qt.h"
#include "window_qt.h"

namespace platform {
namespace {

// The response of an alert closed without choosing a button.
constexpr int alertDismissedReturn = 0;

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Tells the application when one of its windows is asked to close. The windows never refuse.
class CloseWatcher final : public QObject {
public:
    explicit CloseWatcher(std::function<void(QObject*)> closing) : closing_(std::move(closing)) {}

protected:
    // Runs before the window handles the event, so the window still counts as visible in the
    // callback. Returning false lets the close go on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) closing_(watched);
        return false;
    }

private:
    std::function<void(QObject*)> closing_;
};

// A message box that Escape and the close box dismiss without choosing any of its buttons, however
// many it has (QMessageBox would pick one of them, or refuse to close).
class Alert final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Cancel)) {
            reject();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
    // Goes past QMessageBox's own handler to QDialog's, which rejects the dialog and leaves no
    // clicked button.
    void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
};

class QtApplication final : public Application {
public:
    // Members are initialised in the order they are declared: argv_ points into programName_, and
    // app_ refers to argc_ and argv_, so all three must stay declared before app_.
    explicit QtApplication(const std::string& programName)
        : programName_(programName),
          argv_{programName_.data(), nullptr},
          app_(argc_, argv_),
          watcher_([this](QObject* window) { windowClosing(window); }) {
        // Termination is ours: it must run applicationWillTerminate first.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }

    // Linux has no activation policies; an ordinary application only needs its icon.
    void setActivationPolicyRegular() override { QApplication::setWindowIcon(installerIcon()); }

    void setMainMenu(const std::vector<MenuItem>& items) override {
        // Kept for windows made later; makeWindow installs it in them.
        menu_ = items;
        for (QMainWindow* window : liveWindows()) installMenu(*window, menu_);
    }

    std::unique_ptr<Window> makeWindow(double width, double height,
                                       const std::string& title) override {
        auto window = std::make_unique<QtWindow>(width, height, title);
        if (!menu_.empty()) installMenu(window->widget(), menu_);
        window->widget().installEventFilter(&watcher_);
        // The caller may destroy the window at any time; the QPointer then turns null and
        // liveWindows drops it.
        windows_.emplace_back(&window->widget());
        return window;
    }

    void activateIgnoringOtherApps() override {
        for (QMainWindow* window : liveWindows()) {
            if (!window->isVisible()) continue;
            window->raise();
            window->activateWindow();
        }
        // Without a window manager nothing keeps an alert above the window it belongs to.
        if (QWidget* alert = QApplication::activeModalWidget(); alert && alert->isVisible()) {
            alert->raise();
            alert->activateWindow();
        }
    }

    // Blocks in a nested event loop until the alert closes. The result counts from
    // alertFirstButtonReturn in the order of buttons: the third of three gives that value plus 2,
    // and a dismissal gives 0.
    int runModalAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons) override {
        QWidget* parent = QApplication::activeWindow();
        if (const auto windows = liveWindows(); !parent && !windows.empty()) {
            parent = windows.front();
        }
        Alert alert(parent);
        alert.setWindowModality(Qt::ApplicationModal);
        if (parent) alert.setWindowTitle(parent->windowTitle());
        alert.setIconPixmap(installerIcon().pixmap(64, 64));
        alert.setText(qt(message));
        alert.setInformativeText(qt(informative));
        std::vector<QPushButton*> added;
        for (const std::string& title : buttons) {
            // Qt takes a single & as a shortcut mark, so "Save & Quit" is passed as "Save && Quit"
            // to show its ampersand.
            added.push_back(alert.addButton(
                qt(title).replace(QLatin1Char('&'), QLatin1String("&&")), QMessageBox::AcceptRole));
        }
        if (!added.empty()) alert.setDefaultButton(added.front());
        alert.exec();
        // clickedButton is null after a dismissal, so the search ends at added.end().
        const auto chosen = std::find(added.begin(), added.end(), alert.clickedButton());
        if (chosen == added.end()) return alertDismissedReturn;
        return alertFirstButtonReturn + static_cast<int>(chosen - added.begin());
    }

    int run() override {
        // Calling exit before the event loop runs has no effect on a later exec, so a termination
        // that came before run must be caught here.
        if (terminating_) return 0;
        QMetaObject::invokeMethod(
            &watcher_,
            [this] {
                // A termination that came first (a signal) leaves nothing to launch.
                if (delegate_ && !terminating_) delegate_->applicationDidFinishLaunching();
            },
            Qt::QueuedConnection);
        return QApplication::exec();
    }

    void terminate() override {
        if (terminating_) return;
        // Set before the delegate is called, so a terminate made from within
        // applicationWillTerminate returns at once.
        terminating_ = true;
        if (delegate_) delegate_->applicationWillTerminate();
        QCoreApplication::exit(0);
    }

    void terminateOnSignal(const std::string& signal) override {
        // Stored before terminate, so the delegate can already read it in
        // applicationWillTerminate; a signal during a termination under way changes nothing.
        if (!terminating_) signal_ = signal;
        terminate();
    }

    std::string terminationSignal() const override { return signal_; }

private:
    // Prunes destroyed windows first and keeps the order of creation, so front() is the oldest one
    // left.
    std::vector<QMainWindow*> liveWindows() {
        std::erase_if(windows_,
                      [](const QPointer<QMainWindow>& window) { return window.isNull(); });
        std::vector<QMainWindow*> result;
        for (const auto& window : windows_) result.push_back(window.data());
        return result;
    }

    void windowClosing(QObject* closing) {
        const auto windows = liveWindows();
        // The closing window is left out because it is still visible at this point. Hidden windows
        // do not count: closing the only visible one of two still asks the delegate.
        const bool anotherOpen = std::any_of(
            windows.begin(), windows.end(),
            [&](QMainWindow* window) { return window != closing && window->isVisible(); });
        if (anotherOpen || !delegate_) return;
        if (delegate_->applicationShouldTerminateAfterLastWindowClosed()) terminate();
    }

    // The toolkit's command line: the program's name alone. QApplication keeps references to both.
    std::string programName_;
    int argc_ = 1;
    char* argv_[2];
    QApplication app_;
    CloseWatcher watcher_;
    ApplicationDelegate* delegate_ = nullptr;
    std::vector<MenuItem> menu_;
    std::vector<QPointer<QMainWindow>> windows_;
    bool terminating_ = false;
    // Stays empty unless a signal was what started the termination.
    std::string signal_;
};

}  // namespace

std::unique_ptr<Application> makeQtApplication(const std::string& programName) {
    return std::make_unique<QtApplication>(programName);
}

}  // namespace platform
