#include "window_qt.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "icon_qt.h"

namespace platform {
namespace {

// Determinate bar steps; the double value itself is kept exactly beside them.
constexpr int barSteps = 1000;

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Bottom-left frames of a content view `height` high, to Qt's top-left pixel rectangles. The
// edges are rounded, not the sizes, so abutting frames stay abutting.
QRect toQt(Rect frame, double height) {
    const int left = static_cast<int>(std::lround(frame.x));
    const int right = static_cast<int>(std::lround(frame.x + frame.width));
    const int top = static_cast<int>(std::lround(height - frame.y - frame.height));
    const int bottom = static_cast<int>(std::lround(height - frame.y));
    return QRect(QPoint(left, top), QSize(right - left, bottom - top));
}

QFont systemFont(Font font) {
    QFont result = QApplication::font();
    result.setPixelSize(std::max(1, static_cast<int>(std::lround(font.size))));
    result.setBold(font.bold);
    return result;
}

void applyColor(QWidget& widget, TextColor color) {
    if (color == TextColor::standard) return;
    QPalette palette = widget.palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::WindowText,
                         palette.color(group, QPalette::PlaceholderText));
    }
    widget.setPalette(palette);
}

// Marks a control of ours with the role it plays for assistive technology, one that Qt gives no
// widget. accessibleControl reads it when the control's interface is first asked for, which can be
// as soon as the control has text or is shown, so it is set before either.
constexpr char accessibleRoleProperty[] = "installerAccessibleRole";

// The status line: a status bar, which screen readers read out on request wherever the focus is,
// whose text is offered as text, so that each change reaches them as the text deleted and inserted.
class StatusLineAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit StatusLineAccessible(QLabel& label) : QAccessibleWidget(&label, QAccessible::StatusBar) {}

    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? label().text() : QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State result = QAccessibleWidget::state();
        result.readOnly = true;
        return result;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // Read-only text, without a selection or a cursor.
    void selection(int, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = offset;
        return QString();
    }

    QString text(int startOffset, int endOffset) const override {
        return label().text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(label().text().size()); }
    // On the screen, laid out as the label lays out one line: from the left, centred vertically.
    QRect characterRect(int offset) const override {
        const QString whole = label().text();
        if (offset < 0 || offset >= whole.size()) return QRect();
        const QFontMetrics metrics = label().fontMetrics();
        const QRect area = label().contentsRect();
        const QPoint corner(area.left() + metrics.horizontalAdvance(whole.left(offset)),
                            area.top() + (area.height() - metrics.height()) / 2);
        return QRect(label().mapToGlobal(corner),
                     QSize(metrics.horizontalAdvance(whole.at(offset)), metrics.height()));
    }
    int offsetAtPoint(const QPoint& point) const override {
        for (int offset = 0; offset < characterCount(); ++offset)
            if (characterRect(offset).contains(point)) return offset;
        return -1;
    }

private:
    QLabel& label() const { return *static_cast<QLabel*>(widget()); }
};

// The interfaces of the controls marked with a role; Qt's own factories answer for the others.
QAccessibleInterface* accessibleControl(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    const QVariant marked = object->property(accessibleRoleProperty);
    if (!marked.isValid()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    const auto role = static_cast<QAccessible::Role>(marked.toInt());
    if (role == QAccessible::StatusBar) return new StatusLineAccessible(*static_cast<QLabel*>(widget));
    return new QAccessibleWidget(widget, role);
}

// What a label's alert is to assistive technology: a notification, which screen readers read out
// as it shows, wherever the focus is. It paints nothing, has no extent and takes no input, and it
// is the window's, not the content view's, so the controls stay as they are.
QWidget* makeAlert(QLabel& label) {
    auto* alert = new QWidget;
    alert->setProperty(accessibleRoleProperty, static_cast<int>(QAccessible::Notification));
    alert->setAttribute(Qt::WA_TransparentForMouseEvents);
    alert->setParent(label.window());
    alert->setGeometry(QRect(label.mapTo(label.window(), QPoint()), QSize(0, 0)));
    return alert;
}

// A one-line label that ends in "…" when its text is wider than the label. text() and the
// accessible name keep the full text.
class TailTruncatingLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        style()->drawItemText(&painter, area,
                              QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                              isEnabled(), shown, foregroundRole());
    }
};

// A one-line label that cannot show the whole of its text (cut by its fixed width, or ended in
// "…") shows it as its tool tip, so that the whole sentence can be read; others have none.
void showWholeTextWhenCut(QLabel& label) {
    const bool cut = label.fontMetrics().horizontalAdvance(label.text()) > label.contentsRect().width();
    label.setToolTip(cut ? label.text() : QString());
}

// The window's accessible description is its status line's text: screen readers read a window's
// description with its title as the window becomes active, so that announcement carries the status.
void describeWindowBy(QLabel& statusLine) {
    statusLine.window()->setAccessibleDescription(statusLine.text());
}

class QtLabel final : public Label {
public:
    QtLabel(QLabel& label, bool oneLine, LabelRole role)
        : label_(label), oneLine_(oneLine), role_(role) {}
    void setStringValue(const std::string& text) override {
        if (alert_) alert_->hide();
        const QString before = label_.text();
        label_.setText(qt(text));
        if (oneLine_) showWholeTextWhenCut(label_);
        if (role_ == LabelRole::status && label_.text() != before) {
            QAccessibleTextUpdateEvent changed(&label_, 0, before, label_.text());
            QAccessible::updateAccessibility(&changed);
            describeWindowBy(label_);
        }
    }
    std::string stringValue() const override { return label_.text().toStdString(); }
    // Shown again each time, so that each alert is a notification appearing.
    void presentAlert(const std::string& informative) override {
        if (!alert_) alert_ = makeAlert(label_);
        alert_->hide();
        alert_->setAccessibleName(label_.text());
        alert_->setAccessibleDescription(qt(informative));
        alert_->show();
    }

private:
    QLabel& label_;
    const bool oneLine_;
    const LabelRole role_;
    QWidget* alert_ = nullptr;  // the window's, made at the first alert
};

// An indeterminate QProgressBar animates by itself, so a stopped indeterminate bar is shown empty
// and still; the mode itself is kept.
class QtProgressBar final : public ProgressBar {
public:
    explicit QtProgressBar(QProgressBar& bar) : bar_(bar) { show(); }

    bool isIndeterminate() const override { return indeterminate_; }
    void setIndeterminate(bool indeterminate) override {
        indeterminate_ = indeterminate;
        show();
    }
    void startAnimation() override {
        animating_ = true;
        show();
    }
    void stopAnimation() override {
        animating_ = false;
        show();
    }
    void setDoubleValue(double value) override {
        value_ = value;
        show();
    }
    double doubleValue() const override { return value_; }

private:
    void show() {
        if (indeterminate_ && animating_) {
            bar_.setRange(0, 0);
            return;
        }
        bar_.setRange(0, barSteps);
        if (indeterminate_) {
            bar_.setValue(0);
            return;
        }
        const double clamped = std::isnan(value_) ? 0 : std::clamp(value_, 0.0, 1.0);
        bar_.setValue(static_cast<int>(std::lround(clamped * barSteps)));
    }

    QProgressBar& bar_;
    bool indeterminate_ = true;
    bool animating_ = true;
    double value_ = 0;
};

class QtButton final : public Button {
public:
    explicit QtButton(QPushButton& button) : button_(button) {}
    void setTitle(const std::string& title) override {
        title_ = title;
        // A lone "&" would mark a mnemonic.
        button_.setText(qt(title).replace(QLatin1Char('&'), QLatin1String("&&")));
    }
    std::string title() const override { return title_; }

private:
    QPushButton& button_;
    std::string title_;
};

// Return and keypad Enter click the window's default button wherever the focus is in the window.
// While another window (an alert) is active they are that window's.
void makeDefault(QPushButton& button) {
    button.setDefault(true);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* press = new QShortcut(QKeySequence(key), &button);
        press->setContext(Qt::WindowShortcut);
        QObject::connect(press, &QShortcut::activated, &button, &QPushButton::click);
    }
}

QKeySequence shortcutFor(char key) {
    const auto c = static_cast<unsigned char>(key);
    Qt::KeyboardModifiers modifiers = Qt::ControlModifier;
    if (std::isupper(c)) modifiers |= Qt::ShiftModifier;
    return QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(std::toupper(c))));
}

}  // namespace

QtWindow::QtWindow(double width, double height, const std::string& title)
    : window_(std::make_unique<QMainWindow>()), content_(new QWidget), height_(height) {
    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                            Qt::WindowCloseButtonHint);
    window_->setWindowTitle(qt(title));
    window_->setWindowIcon(installerIcon());
    content_->setFixedSize(static_cast<int>(std::lround(width)),
                           static_cast<int>(std::lround(height)));
    window_->setCentralWidget(content_);
    window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
    // Once per application (it is kept once), after the application's own factory for Qt's widgets,
    // so that it is asked first.
    QAccessible::installFactory(&accessibleControl);
}

QtWindow::~QtWindow() = default;

void QtWindow::addImageView(Rect frame) {
    auto* view = new QLabel(content_);
    view->setGeometry(toQt(frame, height_));
    view->setAlignment(Qt::AlignCenter);
    view->setPixmap(installerIcon().pixmap(view->size(), view->devicePixelRatioF()));
    view->show();
}

Label* QtWindow::addLabel(Rect frame, const std::string& text, Font font, TextColor color,
                          bool truncateTail, LabelRole role) {
    QLabel* label = truncateTail ? new TailTruncatingLabel(content_) : new QLabel(content_);
    if (role == LabelRole::status)
        label->setProperty(accessibleRoleProperty, static_cast<int>(QAccessible::StatusBar));
    label->setTextFormat(Qt::PlainText);
    label->setText(qt(text));
    label->setFont(systemFont(font));
    applyColor(*label, color);
    label->setGeometry(toQt(frame, height_));
    showWholeTextWhenCut(*label);
    if (role == LabelRole::status) describeWindowBy(*label);
    label->show();
    return labels_.emplace_back(std::make_unique<QtLabel>(*label, true, role)).get();
}

Label* QtWindow::addWrappingLabel(Rect frame, const std::string& text, Font font, TextColor color) {
    auto* label = new QLabel(content_);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(qt(text));
    label->setFont(systemFont(font));
    applyColor(*label, color);
    label->setGeometry(toQt(frame, height_));
    label->show();
    return labels_.emplace_back(std::make_unique<QtLabel>(*label, false, LabelRole::text)).get();
}

ProgressBar* QtWindow::addProgressBar(Rect frame, const std::string& accessibilityLabel) {
    auto* bar = new QProgressBar(content_);
    bar->setAccessibleName(qt(accessibilityLabel));
    bar->setTextVisible(false);
    bar->setGeometry(toQt(frame, height_));
    bar->show();
    return bars_.emplace_back(std::make_unique<QtProgressBar>(*bar)).get();
}

Button* QtWindow::addButton(Rect frame, const std::string& title, std::function<void()> action) {
    auto* button = new QPushButton(content_);
    button->setGeometry(toQt(frame, height_));
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
    if (buttons_.empty()) makeDefault(*button);
    button->show();
    auto& result = buttons_.emplace_back(std::make_unique<QtButton>(*button));
    result->setTitle(title);
    return result.get();
}

void QtWindow::center() {
    window_->adjustSize();
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame is known only once the window is shown, so the inside is what gets centred.
    QRect inside(QPoint(), window_->size());
    inside.moveCenter(screen->availableGeometry().center());
    window_->setGeometry(inside);
}

void QtWindow::makeKeyAndOrderFront() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

QMainWindow& QtWindow::widget() const { return *window_; }

QWidget& QtWindow::contentView() const { return *content_; }

void installMenu(QMainWindow& window, const std::vector<MenuItem>& items) {
    auto* bar = new QMenuBar;
    QMenu* menu = bar->addMenu(QStringLiteral("&File"));
    for (const MenuItem& item : items) {
        QAction* action = menu->addAction(qt(item.title));
        if (item.keyEquivalent != 0) {
            action->setShortcut(shortcutFor(item.keyEquivalent));
            action->setShortcutContext(Qt::ApplicationShortcut);
            // Also on the window itself, so the shortcut works where the menu bar is native.
            window.addAction(action);
        }
        QObject::connect(action, &QAction::triggered, action, [run = item.action] {
            if (run) run();
        });
    }
    window.setMenuBar(bar);
}

}  // namespace platform
