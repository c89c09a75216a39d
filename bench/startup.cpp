#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_platform.h"
#include "bench/child.h"
#include "bench/commands.h"
#include "bench/table.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr int rounds = 5;
constexpr double paintGoal = 1.2;
constexpr double memoryGoal = 1.3;
// From the first paint to the memory reading: long enough for the installer's first request to
// have ended (with no manifest on the server it then waits to try again).
constexpr double settleSeconds = 3;
constexpr double giveUpSeconds = 30;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

// Windows can disappear between an event and a request about them; such errors are expected.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Xvfb on a display number of its own choosing, with a black root window and no window manager.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& folder) {
        const fs::path output = folder / "xvfb-display";
        fs::remove(output);
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-br", "-screen", "0",
                                                 "1024x768x24"},
                        Environment{}, output.string());
        for (int attempt = 0; attempt < 2000 && name_.empty(); ++attempt) {
            std::ifstream in(output);
            std::string number;
            if (std::getline(in, number) && !number.empty() && in.good()) name_ = ":" + number;
            if (name_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (name_.empty()) throw std::runtime_error("Xvfb did not start");
        connection_.reset(XOpenDisplay(name_.c_str()));
        if (!connection_) throw std::runtime_error("cannot connect to Xvfb at " + name_);
        XSetErrorHandler(ignoreErrors);
        XSelectInput(connection_.get(), DefaultRootWindow(connection_.get()), SubstructureNotifyMask);
        XSync(connection_.get(), False);
    }

    const std::string& name() const { return name_; }
    Display* connection() const { return connection_.get(); }

private:
    std::optional<Process> server_;
    std::string name_;
    DisplayConnection connection_;
};

// The first top-level window that gets mapped from now on; nothing within the time left.
std::optional<Window> nextMappedWindow(Display* display, double deadline) {
    while (steadySeconds() < deadline) {
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect) return event.xmap.window;
        }
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        ::poll(&connection, 1, 10);
    }
    return std::nullopt;
}

// Whether anything has been drawn at a point of the window: the root window, which shows through
// until the program paints, is black, and every painted window background is not.
bool paintedAt(Display* display, Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel != 0;
}

// Resident memory of a process in KiB, from /proc.
double residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    throw std::runtime_error("no resident size for process " + std::to_string(pid));
}

struct Start {
    double firstPaint = 0;  // seconds from the start of the process
    double paintKiB = 0;    // resident at the first paint
    double idleKiB = 0;
};

Start measure(const VirtualDisplay& display, const std::string& program, const fs::path& home) {
    fs::remove_all(home);
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    Display* connection = display.connection();
    XSync(connection, True);
    Process process({program}, {{"DISPLAY", display.name()},
                                {"HOME", home.string()},
                                {"XDG_DATA_HOME", std::nullopt},
                                {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                {"QT_QPA_PLATFORM", "xcb"}});
    const double deadline = process.startedAt() + giveUpSeconds;
    const auto window = nextMappedWindow(connection, deadline);
    if (!window) throw std::runtime_error(program + " showed no window");
    XWindowAttributes attributes{};
    XGetWindowAttributes(connection, *window, &attributes);
    Start start;
    for (;;) {
        if (paintedAt(connection, *window, 4, 4) || paintedAt(connection, *window, attributes.width / 2, attributes.height / 2)) {
            start.firstPaint = steadySeconds() - process.startedAt();
            start.paintKiB = residentKiB(process.pid());
            break;
        }
        if (steadySeconds() > deadline || !process.running()) throw std::runtime_error(program + " never painted");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    if (!process.running()) throw std::runtime_error(program + " ended by itself");
    start.idleKiB = residentKiB(process.pid());
    process.stop(5);
    fs::remove_all(home);
    return start;
}

}  // namespace

int startupCommand(const Options& options) {
    const std::string loadAtStart = loadAverage();
    const std::string installer = option(options, "installer");
    const std::string minimal = option(options, "minimal");
    const fs::path work = option(options, "work");
    // Without a manifest on the server the installer waits for one, trying again every 5 s: after
    // its first request it is idle.
    fs::remove(fs::path(option(options, "www")) / "downloads" / "latest.json");
    fs::create_directories(work);
    const VirtualDisplay display(work);

    std::fprintf(stderr, "start-up of the installer and of a minimal Qt program, %d rounds each…\n", rounds);
    std::vector<double> paint[2];
    std::vector<double> memory[2];
    std::vector<double> paintMemory[2];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (round + turn) % 2;
            const Start start = measure(display, which == 0 ? installer : minimal, work / "home");
            paint[which].push_back(start.firstPaint * 1000);
            memory[which].push_back(start.idleKiB / 1024);
            paintMemory[which].push_back(start.paintKiB / 1024);
        }
    }

    std::printf("\nStart-up beside a minimal Qt Widgets program, under Xvfb (%d runs each, median (min-max); load "
                "average %s at start, %s at end)\n\n",
                rounds, loadAtStart.c_str(), loadAverage().c_str());
    tableHeader();
    ratioRow("first paint of the window", spreadOf(paint[0]), spreadOf(paint[1]), "minimal Qt", "%.1f", "ms",
             paintGoal, true);
    ratioRow("idle resident memory", spreadOf(memory[0]), spreadOf(memory[1]), "minimal Qt", "%.1f", "MiB",
             memoryGoal, true);
    const Spread mine = spreadOf(paintMemory[0]);
    const Spread peer = spreadOf(paintMemory[1]);
    tableLine("  reference: resident memory at the first paint", spreadText(mine, "%.1f", "MiB"),
              spreadText(peer, "%.1f", "MiB") + " minimal Qt", format("%.3f", mine.median / peer.median), "-", "info");
    return 0;
}

}  // namespace bench
