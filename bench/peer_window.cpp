/*
 * Fills a fixed-layout window when the application reports that it has launched, then shows and
 * activates it. The texts and the progress bar are set up once and not updated here; the menu item
 * and the button both end the application.
 */
#include "bench/peer_window.h"

namespace bench {

using platform::Font;
using platform::LabelRole;
using platform::Rect;
using platform::TextColor;

void PeerWindow::applicationDidFinishLaunching() {
    // This callback and the button's capture this object, so it must outlive their use.
    application_.setMainMenu({{"Quit Install Tavrino", 'q', [this] { application_.terminate(); }}});
    window_ = application_.makeWindow(520, 226, "Install Tavrino");
    window_->addImageView(Rect{24, 138, 64, 64});
    window_->addLabel(Rect{104, 170, 392, 26}, "Installing Tavrino", Font{18, true}, TextColor::standard, false,
                      LabelRole::text);
    window_->addLabel(Rect{104, 144, 392, 20}, "Starting…", Font{13}, TextColor::standard, true, LabelRole::status);
    // Spans the full content width: 24 + 472 leaves a 24 margin in 520.
    window_->addProgressBar(Rect{24, 100, 472, 20}, "Download progress");
    window_->addLabel(Rect{24, 74, 472, 18}, "", Font{12}, TextColor::secondary, false, LabelRole::text);
    window_->addWrappingLabel(Rect{24, 16, 350, 32},
                              "You can quit at any time. Open the installer again and it continues where it stopped.",
                              Font{11}, TextColor::secondary);
    window_->addButton(Rect{396, 14, 104, 32}, "Quit", [this] { application_.terminate(); });
    window_->center();
    // Shown only after every view is added, so the first paint already covers the full content.
    window_->makeKeyAndOrderFront();
    application_.activateIgnoringOtherApps();
}

}  // namespace bench
