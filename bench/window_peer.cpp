// The start-up benchmark's window peer: a Qt Widgets program that builds the installer's window
// and does nothing else, until it is told to end.
#include "bench/peer_window.h"
#include "platform/application_qt.h"

int main(int argc, char** argv) {
    auto application = platform::makeQtApplication(argc > 0 ? argv[0] : "window-peer");
    bench::PeerWindow window(*application);
    application->setDelegate(&window);
    application->setActivationPolicyRegular();
    return application->run();
}
