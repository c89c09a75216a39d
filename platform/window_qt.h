#pragma once

#include <memory>
#include <string>
#include <vector>

#include "toolkit.h"

class QMainWindow;
class QWidget;

namespace platform {

// A Window on a QMainWindow whose central widget is the content view, fixed at width x height
// pixels (a point is a pixel). A menu bar, when the window has one, sits above the content view,
// so it never moves a control. Not resizable; the title bar has close and minimize boxes only.
// To assistive technology the status line is a status bar whose text is also the window's
// description, and a label's alert a notification of the window, outside the content view. The first
// button is the default button, drawn as one.
class QtWindow final : public Window {
public:
    QtWindow(double width, double height, const std::string& title);
    ~QtWindow() override;
    QtWindow(const QtWindow&) = delete;
    QtWindow& operator=(const QtWindow&) = delete;

    void addImageView(Rect frame) override;
    Label* addLabel(Rect frame, const std::string& text, Font font, TextColor color,
                    bool truncateTail, LabelRole role) override;
    Label* addWrappingLabel(Rect frame, const std::string& text, Font font,
                            TextColor color) override;
    ProgressBar* addProgressBar(Rect frame, const std::string& accessibilityLabel) override;
    Button* addButton(Rect frame, const std::string& title, std::function<void()> action) override;
    // Centres the window on the primary screen.
    void center() override;
    // Shows, raises and activates the window.
    void makeKeyAndOrderFront() override;

    // The top-level widget and the content view that holds the controls, in creation order.
    QMainWindow& widget() const;
    QWidget& contentView() const;

private:
    std::unique_ptr<QMainWindow> window_;
    QWidget* content_;
    double height_;
    std::vector<std::unique_ptr<Label>> labels_;
    std::vector<std::unique_ptr<ProgressBar>> bars_;
    std::vector<std::unique_ptr<Button>> buttons_;
};

// Gives the window a menu bar with one menu holding these items, replacing any it had. A key
// equivalent becomes Ctrl+key (Ctrl+Shift+key for an upper-case letter), answered whichever of
// the application's windows is active.
void installMenu(QMainWindow& window, const std::vector<MenuItem>& items);

}  // namespace platform
