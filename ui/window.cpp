/*
 * Builds the installer's menu and its fixed-size window. The status label, detail label, bar and
 * button are kept as members because setStatus, showProgress, spin and fail change them later, so
 * buildWindow has to run before any of their queued updates does.
 */
#include "app/installer.h"

using platform::Font;
using platform::LabelRole;
using platform::Rect;
using platform::TextColor;

void Installer::buildMenu() {
    auto& app = platform_.application();
    // The handler holds a reference to the application, which must outlive the menu.
    app.setMainMenu({{"Quit Install Tavrino", 'q', [&app] { app.terminate(); }}});
}

void Installer::buildWindow() {
    window = platform_.application().makeWindow(520, 226, "Install Tavrino");
    window->addImageView(Rect{24, 138, 64, 64});
    window->addLabel(Rect{104, 170, 392, 26}, "Installing Tavrino", Font{18, true}, TextColor::standard, false,
                     LabelRole::text);
    statusLabel = window->addLabel(Rect{104, 144, 392, 20}, "Starting…", Font{13}, TextColor::standard, true,
                                   LabelRole::status);
    // The bar ends at 24 + 472 = 496, leaving the same 24 at the right of the 520 width as at the
    // left.
    bar = window->addProgressBar(Rect{24, 100, 472, 20}, "Download progress");
    detailLabel = window->addLabel(Rect{24, 74, 472, 18}, "", Font{12}, TextColor::secondary, false, LabelRole::text);
    window->addWrappingLabel(Rect{24, 16, 350, 32},
                             "You can quit at any time. Open the installer again and it continues where it stopped.",
                             Font{11}, TextColor::secondary);
    button = window->addButton(Rect{396, 14, 104, 32}, "Quit", [this] { quitClicked(); });
    window->center();
    window->makeKeyAndOrderFront();
    platform_.application().activateIgnoringOtherApps();
}
