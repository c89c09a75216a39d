/*
 * Starts a private Xvfb server and drives the windows on it over one Xlib connection. The
 * constructor launches the server, reads the display number from its log and then connects, and
 * the other methods work on that connection. Each question about windows begins with a new walk
 * over the root's children, so no window list is kept between calls and a window may vanish
 * between the walk and the next request. The error handler set with the connection turns that into
 * a failed question. The destructor closes the connection before it ends the server.
 */
#include "tests/e2e/virtual_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

// The programs under test open and close windows while the harness looks at them: a window listed a
// moment ago may be gone when it is asked about, or no longer mapped when it is given the focus.
// Such a question simply fails; Xlib's default handler would end the test program instead.
int passOverVanishedWindows(Display*, XErrorEvent* error) {
    // Any other error is printed, but it does not end the program either.
    if (error->error_code != BadWindow && error->error_code != BadMatch)
        std::fprintf(stderr, "X error %d on request %d\n", error->error_code, error->request_code);
    return 0;
}

}  // namespace

struct VirtualDisplay::Connection {
    // The handler belongs to the whole process, not to this display, and it stays set after the
    // connection is closed.
    explicit Connection(Display* opened) : display(opened) { XSetErrorHandler(passOverVanishedWindows); }
    ~Connection() { XCloseDisplay(display); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* display;
};

namespace {

using Clock = std::chrono::steady_clock;

// The display number Xvfb wrote on its own line of its output.
std::optional<std::string> displayNumberIn(const fs::path& output) {
    std::ifstream in(output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
    return std::nullopt;
}

// The events are synthetic and go straight to the window. Modifiers are only set in the event's
// state, so no press of the Control key itself is sent.
void sendKey(Display* display, Window window, KeyCode code, unsigned int modifiers = 0) {
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    for (const int type : {KeyPress, KeyRelease}) {
        XKeyEvent key{};
        key.type = type;
        key.display = display;
        key.window = window;
        key.root = DefaultRootWindow(display);
        key.subwindow = 0;
        key.time = CurrentTime;
        key.x = key.y = key.x_root = key.y_root = 1;
        key.same_screen = True;
        key.keycode = code;
        key.state = modifiers;
        XEvent event{};
        event.xkey = key;
        XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
    }
    // Without this the requests could wait in Xlib's buffer. It also brings in their errors before
    // the caller goes on.
    XSync(display, False);
}

Atom windowOwnerAtom(Display* display) { return XInternAtom(display, "_NET_WM_PID", False); }

// Throws for a name Xlib doesn't know. A known key that the server's keyboard lacks gives code 0.
KeyCode keyCodeOf(Display* display, const std::string& key) {
    const KeySym symbol = XStringToKeysym(key.c_str());
    if (symbol == NoSymbol) throw std::invalid_argument("no such key: " + key);
    return XKeysymToKeycode(display, symbol);
}

// The mapped top-level windows, bottom to top, each with its owner (_NET_WM_PID) or 0.
std::vector<std::pair<Window, pid_t>> topLevelWindows(Display* display) {
    const Atom owner = windowOwnerAtom(display);
    std::vector<std::pair<Window, pid_t>> found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // The server lists children in stacking order, lowest first, and alertOnTop relies on that. A
    // failed query gives an empty list.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        pid_t pid = 0;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long left = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, children[i], owner, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                               &value) == Success &&
            value) {
            // Xlib hands over 32-bit items as an array of long, whatever the size of long, so the
            // value is read as unsigned long and not as a 32-bit integer.
            if (format == 32 && items == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value));
            XFree(value);
        }
        found.emplace_back(children[i], pid);
    }
    if (children) XFree(children);
    return found;
}

bool isAlert(Display* display, Window window) {
    Window transientFor = 0;
    return XGetTransientForHint(display, window, &transientFor) && transientFor != 0;
}

// A mapped top-level window that is transient for another: the alert.
std::optional<Window> findAlert(Display* display) {
    // With several alerts the lowest in the stack is returned.
    for (const auto& [window, owner] : topLevelWindows(display))
        if (isAlert(display, window)) return window;
    return std::nullopt;
}

}  // namespace

VirtualDisplay::VirtualDisplay(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path output = folder / "xvfb.log";
    server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                             "1024x768x24"},
                    Environment{}, output);
    std::optional<std::string> number;
    // The wait also ends when the server exits, so a failed start is reported at once and not
    // after 20 seconds. That is why the number is checked again afterwards.
    if (!eventually([&] { return (number = displayNumberIn(output)) || !server_->running(); }, milliseconds(20000)) ||
        !number) {
        throw std::runtime_error("Xvfb did not start:\n" + testing_support::readFile(output));
    }
    name_ = ":" + *number;
    Display* display = nullptr;
    eventually([&] { return (display = XOpenDisplay(name_.c_str())) != nullptr; }, milliseconds(10000));
    if (!display) throw std::runtime_error("cannot connect to Xvfb at " + name_);
    connection_ = std::make_unique<Connection>(display);
}

VirtualDisplay::~VirtualDisplay() {
    // This has to come first: Xlib ends the whole program when it finds its server gone.
    connection_.reset();
    server_->signal(SIGTERM);
    server_->waitFor(milliseconds(5000));
}

bool VirtualDisplay::pressKeyInAlert(const std::string& key, milliseconds timeout) {
    Display* display = connection_->display;
    // Looked up before the wait, so a wrong key name throws at once.
    const KeyCode code = keyCodeOf(display, key);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (const auto alert = findAlert(display)) {
            sendKey(display, *alert, code);
            // Another alert in its place counts as success too. The deadline is checked only
            // between rounds, so the call can overrun its timeout by about this second.
            if (eventually([&] { return findAlert(display) != alert; }, milliseconds(1000))) return true;
        } else {
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    return false;
}

bool VirtualDisplay::awaitAlert(milliseconds timeout) {
    return eventually([&] { return findAlert(connection_->display).has_value(); }, timeout);
}

bool VirtualDisplay::alertOnTop() {
    const auto windows = topLevelWindows(connection_->display);
    // The window may close after the listing. It then has no hint to read and the answer is false.
    return !windows.empty() && isAlert(connection_->display, windows.back().first);
}

std::vector<pid_t> VirtualDisplay::windowOwners() {
    std::vector<pid_t> owners;
    Display* display = connection_->display;
    for (const auto& [window, owner] : topLevelWindows(display))
        if (owner != 0) owners.push_back(owner);
    return owners;
}

void VirtualDisplay::cover() {
    Display* display = connection_->display;
    // As large as the server's screen. Each call makes one more window, which lasts until the
    // connection closes.
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1024, 768, 0, 0, 0);
    const unsigned long self = static_cast<unsigned long>(::getpid());
    // Set before the window is mapped, so a walk never finds it mapped without its owner.
    XChangeProperty(display, window, windowOwnerAtom(display), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&self), 1);
    XMapRaised(display, window);
    XSync(display, False);
}

// When the owner has several windows the lowest gets the key. True means that the key was sent,
// not that the program acted on it. The key name is looked up only once a window matches, so a
// wrong name throws only then.
bool VirtualDisplay::pressControlKey(pid_t owner, const std::string& key) {
    Display* display = connection_->display;
    for (const auto& [window, windowOwner] : topLevelWindows(display)) {
        if (windowOwner != owner) continue;
        sendKey(display, window, keyCodeOf(display, key), ControlMask);
        return true;
    }
    return false;
}

}  // namespace e2e
