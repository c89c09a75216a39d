/*
 * Checks the installer's window as real Qt widgets: geometry, texts, colours, accessibility, keys
 * and painted pixels. Each test starts with a new application and a window built on it. Tests
 * mostly change things through the platform objects and read the result from the widgets behind
 * them, which they find by their position in the content view, so a control added in between
 * shifts the indices used throughout. Where the look itself matters, widgets are grabbed as images
 * and compared pixel by pixel.
 */
#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <stdexcept>
#include <string>

#include "platform/icon_qt.h"
#include "platform/window_qt.h"
#include "qt_fixture.h"

namespace window_tests {
namespace {

const QString ellipsis = QString::fromUtf8("\u2026");

// The base class makes the application first, and the members here depend on their order: the
// window needs the application, and the two references point into the window.
class WindowTest : public QtFixture {
protected:
    InstallerWindow installer_ = buildInstallerWindow(*application_);
    // This reference and the next hold only while the window first built is alive; a test that
    // replaces installer_ has to fetch its widgets again.
    QMainWindow& widget_ = installer_.widget();
    QWidget& content_ = dynamic_cast<platform::QtWindow&>(*installer_.window).contentView();

    // The controls of the content view, in the order they were added.
    QList<QWidget*> controls() const {
        // Direct children only, so widgets nested inside a control do not shift the positions. Qt
        // lists children in the order they were added unless one is raised or lowered.
        return content_.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    }
    // The index must be that of a QLabel (0, 1, 2, 4 or 5). At 3, the bar, and 6, the button, the
    // cast gives null.
    QLabel& label(int index) const { return *qobject_cast<QLabel*>(controls().at(index)); }
};

// The top edge is 226 - y - height: the icon's frame {24, 138, 64, 64} starts at 226 - 138 - 64 =
// 24, and the button's y of 14 becomes 226 - 14 - 32 = 180.
TEST_F(WindowTest, ControlsSitAtTheirFramesInTopLeftPixels) {
    struct Expected {
        const char* control;
        const char* className;
        QRect geometry;
    };
    // Bottom-left frames of a content view 226 high, flipped.
    const Expected expected[] = {
        {"icon", "QLabel", QRect(24, 24, 64, 64)},
        {"heading", "QLabel", QRect(104, 30, 392, 26)},
        {"status", "QLabel", QRect(104, 62, 392, 20)},
        {"bar", "QProgressBar", QRect(24, 106, 472, 20)},
        {"detail", "QLabel", QRect(24, 134, 472, 18)},
        {"hint", "QLabel", QRect(24, 178, 350, 32)},
        {"button", "QPushButton", QRect(396, 180, 104, 32)},
    };
    const auto children = controls();
    ASSERT_EQ(children.size(), std::size(expected));
    for (int i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(expected[i].control);
        // Accepts subclasses too, so a control may be a specialised QLabel.
        EXPECT_TRUE(children[i]->inherits(expected[i].className));
        EXPECT_EQ(children[i]->geometry(), expected[i].geometry);
        // Qt reports a child as visible only when its window is shown as well, so this also needs
        // the window to have been put on screen.
        EXPECT_TRUE(children[i]->isVisible());
    }
}

TEST_F(WindowTest, TextsFontsAndColoursAreTheInstallers) {
    struct Expected {
        // Position in controls(). The icon at 0 is a QLabel too, but has no text to check.
        int index;
        std::string text;
        int pixelSize;
        bool bold;
        bool secondary;
        bool wraps;
    };
    const Expected expected[] = {
        {1, "Installing Tavrino", 18, true, false, false},
        {2, "Starting\u2026", 13, false, false, false},
        {4, "", 12, false, true, false},
        {5, "You can quit at any time. Open the installer again and it continues where it stopped.",
         11, false, true, true},
    };
    // Colours are compared with the application's palette and not with fixed values, so the test
    // holds under any theme that tells the two roles apart.
    const QPalette standard = QApplication::palette();
    for (const auto& control : expected) {
        SCOPED_TRACE(control.text);
        const QLabel& text = label(control.index);
        EXPECT_EQ(text.text().toStdString(), control.text);
        EXPECT_EQ(text.font().pixelSize(), control.pixelSize);
        EXPECT_EQ(text.font().bold(), control.bold);
        EXPECT_EQ(text.font().family(), QApplication::font().family());
        EXPECT_EQ(text.wordWrap(), control.wraps);
        // Read through the role the label paints with, so it makes no difference whether the label
        // changed its palette or its role.
        const QColor colour = text.palette().color(text.foregroundRole());
        EXPECT_EQ(colour, control.secondary ? standard.color(QPalette::PlaceholderText)
                                            : standard.color(QPalette::WindowText));
    }
    // If the two colours were equal, the checks of the secondary column would prove nothing.
    EXPECT_NE(standard.color(QPalette::PlaceholderText), standard.color(QPalette::WindowText));
    EXPECT_EQ(installer_.statusLabel->stringValue(), "Starting\u2026");
    EXPECT_EQ(installer_.detailLabel->stringValue(), "");
    EXPECT_EQ(installer_.button->title(), "Quit");
    EXPECT_EQ(qobject_cast<QPushButton*>(controls().at(6))->text(), "Quit");
}

// The menu bar adds to the window's height and takes nothing from the content: a bar 22 pixels
// high would put the content at y 22 and make the window 248 high.
TEST_F(WindowTest, TheMenuBarStaysOutsideTheFixedContentArea) {
    QMenuBar* bar = widget_.menuBar();
    // A native menu bar would be drawn outside the window and have no height here, which would
    // make the sums below meaningless.
    ASSERT_FALSE(bar->isNativeMenuBar());
    ASSERT_TRUE(bar->isVisible());
    ASSERT_GT(bar->height(), 0);
    EXPECT_EQ(content_.geometry(), QRect(0, bar->height(), 520, 226));
    EXPECT_EQ(widget_.size(), QSize(520, 226 + bar->height()));

    const auto menus = bar->actions();
    ASSERT_EQ(menus.size(), 1);
    const auto items = menus.front()->menu()->actions();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.front()->text(), "Quit Install Tavrino");
    EXPECT_EQ(items.front()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(WindowTest, TheWindowIsFixedTitledCentredAndHasTheIcon) {
    EXPECT_EQ(widget_.windowTitle(), "Install Tavrino");
    // Equal limits are what fixes the size; the resize to 800 by 500 below is clamped back to
    // them.
    EXPECT_EQ(widget_.minimumSize(), widget_.maximumSize());
    const QSize before = widget_.size();
    widget_.resize(800, 500);
    EXPECT_EQ(widget_.size(), before);
    EXPECT_EQ(content_.size(), QSize(520, 226));

    const Qt::WindowFlags flags = widget_.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));

    // The centre of a rectangle is rounded to whole pixels, so the two centres may differ by one.
    // The available geometry leaves out space the desktop reserves, such as panels.
    const QPoint offCentre = widget_.geometry().center() -
                             QGuiApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE(offCentre.manhattanLength(), 1);

    EXPECT_FALSE(widget_.windowIcon().isNull());
    const QPixmap icon = label(0).pixmap();
    ASSERT_FALSE(icon.isNull());
    // Measured in device-independent pixels, so a picture with more pixels for a scaled screen
    // still counts as 64 by 64.
    EXPECT_EQ(icon.deviceIndependentSize().toSize(), QSize(64, 64));
}

// The icon is painted for each size asked for, whether the window offers it or not: the tile
// fills the square, its corners stay clear.
TEST_F(WindowTest, TheIconIsPaintedAtTheSizeAskedFor) {
    const QIcon icon = platform::installerIcon();
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes().front(), QSize(16, 16));
    for (const int side : {16, 64, 100, 256}) {
        SCOPED_TRACE(side);
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        ASSERT_EQ(image.size(), QSize(side, side));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(side - 1, side - 1)), 0);
        // A tenth in from the left at half height: (1, 8) at size 16 and (25, 128) at 256. The
        // tile must be opaque there, and more blue than red, which leaves its exact shade free.
        const QColor tile = image.pixelColor(side / 10, side / 2);
        EXPECT_EQ(tile.alpha(), 255);
        EXPECT_GT(tile.blue(), tile.red());
    }
}

TEST_F(WindowTest, AStatusWiderThanItsLineEndsInAnEllipsisButKeepsItsFullText) {
    const std::string longStatus =
        "Downloading Tavrino 4.2.1 from the download directory over a slow connection, please wait";
    const struct {
        const char* name;
        std::string text;
        bool elided;
    } cases[] = {{"short", "Downloading\u2026", false}, {"long", longStatus, true}};
    QLabel& status = label(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installer_.statusLabel->setStringValue(c.text);
        const QString full = QString::fromStdString(c.text);
        EXPECT_EQ(installer_.statusLabel->stringValue(), c.text);
        // The widget keeps the whole text and shortens it only while painting, so text(), the
        // accessible name and the platform label all agree.
        EXPECT_EQ(status.text(), full);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&status);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), full);
        EXPECT_EQ(status.toolTip(), c.elided ? full : QString()) << "the whole text is reachable when cut";

        // What a plain label shows with the expected text, painted the same way.
        const QString shown = status.fontMetrics().elidedText(full, Qt::ElideRight, status.width());
        // Checks the case itself: with the font in use, the long text must really overflow the
        // line and the short one must fit.
        EXPECT_EQ(shown != full, c.elided);
        if (c.elided) {
            EXPECT_TRUE(shown.endsWith(ellipsis));
        }
        // A child of the same view, so that it paints over the same background. It leaves the view
        // again at the end of each pass.
        QLabel reference(shown, &content_);
        // Keeps Qt from guessing whether the text is rich text.
        reference.setTextFormat(Qt::PlainText);
        reference.setFont(status.font());
        reference.setPalette(status.palette());
        reference.setGeometry(status.geometry());
        // The reference is never shown; grab() paints it all the same. Equal images mean that the
        // status line elides exactly as Qt's own elidedText does at this width.
        EXPECT_EQ(status.grab().toImage(), reference.grab().toImage());
    }
}

// The installer's longest sentences do not fit their lines; each can still be read whole.
TEST_F(WindowTest, EveryCutLineShowsItsWholeTextAsItsToolTip) {
    const std::string notReady = "Not installed. Open the installer again when you are ready; the download is kept.";
    const std::string noCopy = "Could not copy Tavrino into Applications. Check the free space on your disk.";
    const std::string support = "If this keeps happening, write to someone.with.a.long.address@support.example.";
    for (const auto& text : {notReady, noCopy}) {
        installer_.statusLabel->setStringValue(text);
        EXPECT_EQ(label(2).toolTip().toStdString(), text);
    }
    // The sentence is doubled to overflow the detail line, which is wider than the status line
    // (472 against 392) and set in a smaller font.
    installer_.detailLabel->setStringValue(support + " " + support);
    EXPECT_EQ(label(4).toolTip().toStdString(), support + " " + support);
    // Texts that fit must also clear the tool tips left by the long ones.
    installer_.statusLabel->setStringValue("Downloading Tavrino 2.0\u2026");
    installer_.detailLabel->setStringValue("12 MB of 98 MB (12%)");
    EXPECT_EQ(label(2).toolTip(), QString());
    EXPECT_EQ(label(4).toolTip(), QString());
}

TEST_F(WindowTest, TheBarStartsIndeterminateAndKeepsItsValueExactly) {
    auto& bar = *qobject_cast<QProgressBar*>(controls().at(3));
    platform::ProgressBar& model = *installer_.bar;
    EXPECT_TRUE(model.isIndeterminate());
    // Qt draws a bar whose minimum and maximum are both 0 as busy, so the maximum tells the two
    // states apart throughout this test.
    EXPECT_EQ(bar.maximum(), 0);

    model.setIndeterminate(false);
    model.setDoubleValue(0.1234567891);
    EXPECT_FALSE(model.isIndeterminate());
    EXPECT_EQ(model.doubleValue(), 0.1234567891);
    EXPECT_EQ(bar.minimum(), 0);
    // The widget counts in whole steps, so 0.1234567891 shows as 0.123, as 123 steps of 1000
    // would, while the model above returns every digit it was given.
    EXPECT_EQ(bar.value() * 1.0 / bar.maximum(), 0.123);
    model.setDoubleValue(1);
    EXPECT_EQ(bar.value(), bar.maximum());

    model.setIndeterminate(true);
    model.startAnimation();
    EXPECT_EQ(bar.maximum(), 0);
    // Stopping leaves the model indeterminate but gives the widget a real range, with its value at
    // the minimum, so it shows an empty bar. Starting again brings back the range of 0.
    model.stopAnimation();
    EXPECT_TRUE(model.isIndeterminate());
    EXPECT_NE(bar.maximum(), 0) << "a stopped bar stands still";
    EXPECT_EQ(bar.value(), bar.minimum());
    model.startAnimation();
    EXPECT_EQ(bar.maximum(), 0);
}

// What assistive technology is given for an object; the first child of parent in this role.
QAccessibleInterface& accessible(QObject& object) {
    QAccessibleInterface* found = QAccessible::queryAccessibleInterface(&object);
    // Throws because a function that returns a reference cannot use the ASSERT macros; the test
    // framework reports the exception as a failure of the running test.
    if (!found) throw std::runtime_error("no accessible interface");
    return *found;
}
// Looks at direct children only and returns null when none has the role, which the alert test
// takes to mean that no alert has been made yet.
QAccessibleInterface* childWithRole(QAccessibleInterface& parent, QAccessible::Role role) {
    for (int i = 0; i < parent.childCount(); ++i)
        if (parent.child(i)->role() == role) return parent.child(i);
    return nullptr;
}

// Also in a later application of the same process, whose own factories are installed afresh.
TEST_F(WindowTest, AssistiveTechnologyHasTheStatusLineAsAStatusBarAndTheBarByName) {
    for (int application = 0; application < 2; ++application) {
        SCOPED_TRACE(application);
        if (application == 1) {
            // The window goes before its application, since widgets must not outlive the
            // QApplication. From here on widget_ and content_ refer to a destroyed window.
            installer_ = {};
            // Reset first, because a process may hold only one QApplication at a time; assigning
            // directly would build the new one while the old one still existed.
            application_.reset();
            application_ = platform::makeQtApplication("window_tests");
            installer_ = buildInstallerWindow(*application_);
        }
        // Fetched in each pass, as content_ still refers to the first window.
        QWidget& content = dynamic_cast<platform::QtWindow&>(*installer_.window).contentView();
        const auto children = content.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        // In creation order. The status line is a label like the heading, yet has to report itself
        // as a status bar.
        const QAccessible::Role roles[] = {QAccessible::Graphic, QAccessible::StaticText, QAccessible::StatusBar,
                                           QAccessible::ProgressBar, QAccessible::StaticText, QAccessible::StaticText,
                                           QAccessible::PushButton};
        QAccessibleInterface& view = accessible(content);
        ASSERT_EQ(view.childCount(), children.size());
        for (int i = 0; i < children.size(); ++i) {
            // Compares addresses: Qt keeps one interface per object, so the same widget gives the
            // same pointer by either way.
            EXPECT_EQ(view.child(i), &accessible(*children[i])) << "out of creation order at " << i;
            EXPECT_EQ(view.child(i)->role(), roles[i]) << i;
        }
        EXPECT_EQ(accessible(*children[3]).text(QAccessible::Name), "Download progress");
        EXPECT_EQ(accessible(*children[1]).text(QAccessible::Name), "Installing Tavrino");
    }
}

// A screen reader says a window's description with its title as the window becomes active, so the
// window is described by its status line, whatever that reads now.
TEST_F(WindowTest, TheWindowIsDescribedByItsStatusLine) {
    QAccessibleInterface& window = accessible(widget_);
    EXPECT_EQ(window.text(QAccessible::Name), "Install Tavrino");
    EXPECT_EQ(window.text(QAccessible::Description), "Starting\u2026");
    // Nothing but the status text is set here, so the description has to follow it on its own.
    for (const std::string text :
         {"Checking for the newest version\u2026", "Tavrino 2.0 is installed."}) {
        installer_.statusLabel->setStringValue(text);
        EXPECT_EQ(window.text(QAccessible::Description).toStdString(), text);
    }
    installer_.detailLabel->setStringValue("It is in your Applications folder.");
    EXPECT_EQ(window.text(QAccessible::Description), "Tavrino 2.0 is installed.")
        << "only the status line describes it";
}

// As text, each character where the label paints it.
TEST_F(WindowTest, TheStatusLineOffersItsWholeTextWhereItIsPainted) {
    const QString longStatus = QString::fromUtf8(
        "Could not copy Tavrino into Applications. Check the free space on your disk, then try again.");
    installer_.statusLabel->setStringValue(longStatus.toStdString());
    QLabel& status = label(2);
    QAccessibleTextInterface* text = accessible(status).textInterface();
    ASSERT_NE(text, nullptr);
    // Counts the whole text, including the part that is cut off on screen.
    EXPECT_EQ(text->characterCount(), longStatus.size());
    EXPECT_EQ(text->text(0, text->characterCount()), longStatus);
    // The end offset is exclusive: "Could not copy " has 15 characters and "Tavrino" 7, which
    // gives 15 to 22.
    EXPECT_EQ(text->text(15, 22), "Tavrino");
    const QRect first = text->characterRect(0);
    // The text is centred vertically: in a label 20 high, a line of 16 would start at 2. Character
    // rectangles are in screen coordinates, hence mapToGlobal.
    const int top = (status.height() - status.fontMetrics().height()) / 2;
    EXPECT_EQ(first.topLeft(), status.mapToGlobal(QPoint(0, top)));
    // "Could not " has 10 characters, so character 10 starts where that text ends. The next check
    // goes the other way, from the point back to the offset.
    EXPECT_EQ(text->characterRect(10).left(), first.left() + status.fontMetrics().horizontalAdvance("Could not "));
    EXPECT_EQ(text->offsetAtPoint(text->characterRect(10).center()), 10);
    // One past the last character has no rectangle, and a point above the label has no offset.
    EXPECT_EQ(text->characterRect(text->characterCount()), QRect());
    EXPECT_EQ(text->offsetAtPoint(status.mapToGlobal(QPoint(0, -5))), -1);
    EXPECT_EQ(accessible(label(4)).textInterface(), nullptr) << "the detail line is a plain label";
}

// The failure is read out as it shows, wherever the focus is; the window paints nothing more and
// keeps its controls, and the next status ends the alert.
TEST_F(WindowTest, AnAlertIsANotificationOfTheWindowThatShowsNothing) {
    const std::string message = "The download arrived damaged twice. Try again later.";
    const std::string support = "If this keeps happening, write to support@quorvel.example.";
    installer_.statusLabel->setStringValue(message);
    installer_.detailLabel->setStringValue(support);
    // Lets pending repaints finish, so that any difference between the two pictures comes from the
    // alert.
    QApplication::processEvents();
    const QImage before = widget_.grab().toImage();
    QAccessibleInterface& window = accessible(widget_);
    EXPECT_EQ(childWithRole(window, QAccessible::Notification), nullptr);

    installer_.statusLabel->presentAlert(support);
    QAccessibleInterface* alert = childWithRole(window, QAccessible::Notification);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(QAccessible::Name).toStdString(), message);
    EXPECT_EQ(alert->text(QAccessible::Description).toStdString(), support);
    EXPECT_FALSE(alert->state().invisible);
    QApplication::processEvents();
    EXPECT_EQ(widget_.grab().toImage(), before);
    // The alert hangs on the window and not on the content view, so the positions of the controls
    // stay as they were.
    EXPECT_EQ(controls().size(), 7);
    EXPECT_EQ(installer_.statusLabel->stringValue(), message);

    installer_.statusLabel->setStringValue("Checking for the newest version\u2026");
    // The alert is hidden and not deleted; the same pointer is used again below.
    EXPECT_TRUE(alert->state().invisible);
    // The status has to be set before the alert is presented: the alert takes its name from the
    // status line, and a new status would end it.
    installer_.statusLabel->setStringValue("Tavrino is still open. Quit it, then open the installer again.");
    installer_.statusLabel->presentAlert(support);
    EXPECT_EQ(childWithRole(window, QAccessible::Notification), alert) << "one alert object, shown again";
    EXPECT_EQ(alert->text(QAccessible::Name), "Tavrino is still open. Quit it, then open the installer again.");
    EXPECT_FALSE(alert->state().invisible);
}

TEST_F(WindowTest, TheButtonRunsItsActionWhateverItsTitle) {
    int clicks = 0;
    auto extra = application_->makeWindow(200, 60, "Buttons");
    platform::Button* button = extra->addButton({10, 10, 100, 32}, "Quit", [&] { ++clicks; });
    auto* push = dynamic_cast<platform::QtWindow&>(*extra).contentView().findChild<QPushButton*>();
    ASSERT_NE(push, nullptr);
    for (const std::string title : {"Quit", "Done", "Save & Quit"}) {
        SCOPED_TRACE(title);
        button->setTitle(title);
        EXPECT_EQ(button->title(), title);
        QTest::mouseClick(push, Qt::LeftButton);
    }
    EXPECT_EQ(clicks, 3);
    // Qt reads a single ampersand as the mark of a shortcut key, so the widget's text has it
    // doubled while title() returns the title as it was given.
    EXPECT_EQ(push->text(), "Save && Quit");
}

// The first button is the window's default: Return and keypad Enter press it whichever control
// has the focus, as the platform delivers the keys to the window.
TEST_F(WindowTest, ReturnAndEnterPressTheFirstButtonWhereverTheFocusIs) {
    int first = 0, second = 0;
    auto extra = application_->makeWindow(240, 60, "Buttons");
    extra->addButton({10, 10, 100, 32}, "Quit", [&] { ++first; });
    extra->addButton({120, 10, 100, 32}, "Other", [&] { ++second; });
    extra->makeKeyAndOrderFront();
    auto& backend = dynamic_cast<platform::QtWindow&>(*extra);
    QMainWindow& window = backend.widget();
    // Focus and key delivery depend on the window being active, so the test waits for that before
    // it moves the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto buttons = backend.contentView().findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons[0]->isDefault());
    EXPECT_FALSE(buttons[1]->isDefault());

    const struct {
        const char* name;
        Qt::Key key;
        // Qt::Key_Enter is the key on the keypad and comes with the keypad modifier;
        // Qt::Key_Return is the main one.
        Qt::KeyboardModifiers modifiers;
        // Null stands for no control having the focus.
        QPushButton* focus;
    } cases[] = {
        {"Return on the button", Qt::Key_Return, Qt::NoModifier, buttons[0]},
        {"Enter on the button", Qt::Key_Enter, Qt::KeypadModifier, buttons[0]},
        {"Return on another button", Qt::Key_Return, Qt::NoModifier, buttons[1]},
        {"Enter on another button", Qt::Key_Enter, Qt::KeypadModifier, buttons[1]},
        {"Return with no focus", Qt::Key_Return, Qt::NoModifier, nullptr},
        {"Enter with no focus", Qt::Key_Enter, Qt::KeypadModifier, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.focus)
            c.focus->setFocus();
        else if (QWidget* focused = QApplication::focusWidget())
            focused->clearFocus();
        // Confirms the starting point; otherwise a case could pass with the focus left over from
        // the one before.
        ASSERT_EQ(QApplication::focusWidget(), c.focus);
        first = second = 0;
        // Sent to the native window and not to a widget, so Qt itself chooses the receiver, as it
        // does for real key presses.
        QTest::keyClick(window.windowHandle(), c.key, c.modifiers);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 0);
    }
}

// Leaves a picture of the window for people to look at, and checks it as they would: the whole
// window, menu bar included, with the bar filled to its value and nothing written on the bar.
TEST_F(WindowTest, SavesAPictureOfTheWindowWithTheBarFilledToItsValue) {
    installer_.statusLabel->setStringValue("Downloading Tavrino 4.2.1\u2026");
    installer_.detailLabel->setStringValue("52 MB of 105 MB (49%)");
    installer_.bar->setIndeterminate(false);
    installer_.bar->setDoubleValue(0.4995);
    const QString file = INSTALLER_BINARY_DIR "/window.png";
    ASSERT_TRUE(widget_.grab().save(file));

    // Read back from the file, so the checks cover the very picture that people will look at.
    const QImage picture(file);
    ASSERT_EQ(picture.size(), widget_.size());
    const QWidget& bar = *controls().at(3);
    // Converted to window coordinates, as the picture includes the menu bar: the bar's top is 106
    // plus the menu bar's height.
    const QRect frame(bar.mapTo(&widget_, QPoint(0, 0)), bar.size());
    // Well inside the filled part and the empty part, clear of the frame.
    const int filledX = frame.left() + frame.width() / 10;
    // With the bar at x 24 and 472 wide, the samples lie at 24 + 47 = 71 and 495 - 47 = 448, on
    // either side of the expected edge near 260.
    const int emptyX = frame.right() - frame.width() / 10;
    const int middle = frame.center().y();
    ASSERT_NE(picture.pixel(filledX, middle), picture.pixel(emptyX, middle)) << "no filled part";
    // Walks right along the middle row until the colour is that of the empty part.
    int edge = filledX;
    while (edge < emptyX && picture.pixel(edge, middle) != picture.pixel(emptyX, middle)) ++edge;
    // The tolerance of 0.01 is a little under 5 of the 472 pixels.
    EXPECT_NEAR(static_cast<double>(edge - frame.left()) / frame.width(), 0.4995, 0.01);

    // Each part has one colour along each row (its shading runs top to bottom), so text would show.
    for (int y = frame.top() + 3; y <= frame.bottom() - 3; ++y) {
        // Stops 3 pixels short of the edge, and the loop below starts 2 past it, so that blended
        // pixels at the boundary are not taken for text.
        for (int x = filledX; x < edge - 3; ++x) {
            ASSERT_EQ(picture.pixel(x, y), picture.pixel(filledX, y))
                << "something in the filled part at " << x << "," << y;
        }
        for (int x = edge + 2; x <= emptyX; ++x) {
            ASSERT_EQ(picture.pixel(x, y), picture.pixel(emptyX, y))
                << "something in the empty part at " << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace window_tests
