#include "window_qt.h"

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

class QtLabel final : public Label {
public:
    QtLabel(QLabel& label, bool oneLine) : label_(label), oneLine_(oneLine) {}
    void setStringValue(const std::string& text) override {
        label_.setText(qt(text));
        if (oneLine_) showWholeTextWhenCut(label_);
    }
    std::string stringValue() const override { return label_.text().toStdString(); }

private:
    QLabel& label_;
    const bool oneLine_;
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
                          bool truncateTail) {
    QLabel* label = truncateTail ? new TailTruncatingLabel(content_) : new QLabel(content_);
    label->setTextFormat(Qt::PlainText);
    label->setText(qt(text));
    label->setFont(systemFont(font));
    applyColor(*label, color);
    label->setGeometry(toQt(frame, height_));
    showWholeTextWhenCut(*label);
    label->show();
    return labels_.emplace_back(std::make_unique<QtLabel>(*label, true)).get();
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
    return labels_.emplace_back(std::make_unique<QtLabel>(*label, false)).get();
}

ProgressBar* QtWindow::addProgressBar(Rect frame) {
    auto* bar = new QProgressBar(content_);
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
