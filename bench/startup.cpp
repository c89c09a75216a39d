#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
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

constexpr int defaultRounds = 41;
// Goals, each against the request peer.
constexpr double paintGoal = 1.00;
constexpr double answerGoal = 1.00;
constexpr double memoryGoal = 1.02;
// From the first paint to the memory reading: long enough for every program's first request to
// have ended (with no manifest on the server the installer then waits 5 s to try again).
constexpr double settleSeconds = 3;
constexpr double giveUpSeconds = 30;
// The request every program makes first, as the server logs it.
constexpr const char* manifestPath = "/downloads/latest.json";

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

// Windows can disappear between an event and a request about them; such errors are expected.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Xvfb on a display number of its own choosing, with a black root window and no window manager,
// watched for the top-level windows that programs create.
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
        int error = 0;
        if (!XDamageQueryExtension(connection_.get(), &damageEvent_, &error))
            throw std::runtime_error("Xvfb at " + name_ + " has no DAMAGE extension");
        XSetErrorHandler(ignoreErrors);
        XSelectInput(connection_.get(), DefaultRootWindow(connection_.get()), SubstructureNotifyMask);
        XSync(connection_.get(), False);
    }

    const std::string& name() const { return name_; }
    Display* connection() const { return connection_.get(); }
    int damageNotify() const { return damageEvent_ + XDamageNotify; }

private:
    std::optional<Process> server_;
    std::string name_;
    DisplayConnection connection_;
    int damageEvent_ = 0;
};

// Whether any pixel of the area is not black: the root window, which shows through a window until
// its program draws into it, is black, and every window background the programs paint is not.
bool paintedIn(Display* display, Window window, const XRectangle& area) {
    XImage* image = XGetImage(display, window, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
    if (!image) return false;
    bool painted = false;
    for (int y = 0; y < area.height && !painted; ++y)
        for (int x = 0; x < area.width && !painted; ++x) painted = XGetPixel(image, x, y) != 0;
    XDestroyImage(image);
    return painted;
}

struct Paint {
    double at = 0;  // steady-clock seconds
    int width = 0;
    int height = 0;
};

// The first drawing into a top-level window, created from now on, that leaves a pixel on the
// screen that is not the root's black: each new window is watched for damage from its creation,
// so no drawing escapes, and each damaged area is read back. Nothing within the time left.
std::optional<Paint> firstPaint(const VirtualDisplay& display, Process& process, double deadline) {
    Display* connection = display.connection();
    std::set<Window> watched;
    while (steadySeconds() < deadline && process.running()) {
        if (XPending(connection) == 0) {
            pollfd ready{ConnectionNumber(connection), POLLIN, 0};
            ::poll(&ready, 1, 10);
            continue;
        }
        XEvent event{};
        XNextEvent(connection, &event);
        const double at = steadySeconds();
        if (event.type == CreateNotify && !event.xcreatewindow.override_redirect) {
            XDamageCreate(connection, event.xcreatewindow.window, XDamageReportRawRectangles);
            watched.insert(event.xcreatewindow.window);
        } else if (event.type == display.damageNotify()) {
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
            if (watched.count(damage.drawable) == 0 || !paintedIn(connection, damage.drawable, damage.area)) continue;
            XWindowAttributes attributes{};
            XGetWindowAttributes(connection, damage.drawable, &attributes);
            return Paint{at, attributes.width, attributes.height};
        }
    }
    return std::nullopt;
}

// Resident memory of a process in KiB, summed over its mappings.
double residentKiB(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Rss:", 0) == 0) return std::stod(line.substr(4));
    throw std::runtime_error("no resident size for process " + std::to_string(pid));
}

bool mapsLibrary(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/" + name) != std::string::npos) return true;
    return false;
}

// The server's log time of the first answer to manifestPath written after offset, in wall-clock
// seconds. Lines are "MSEC URI".
std::optional<double> firstAnswer(const fs::path& log, std::streamoff offset) {
    std::ifstream in(log);
    in.seekg(offset);
    double at = 0;
    std::string uri;
    while (in >> at >> uri)
        if (uri == manifestPath) return at;
    return std::nullopt;
}

struct Program {
    std::string name;
    std::vector<std::string> argv;
    bool requests = false;  // makes a request to the server whose answer is timed
    bool mayLoadCurl = true;
};

struct Start {
    double firstPaint = 0;  // seconds from the start of the process
    double answered = 0;    // seconds from the start of the process to the server's answer
    double paintKiB = 0;    // resident at the first paint
    double idleKiB = 0;
    int width = 0;
    int height = 0;
};

Start measure(const VirtualDisplay& display, const Program& program, const fs::path& home, const fs::path& requests) {
    fs::remove_all(home);
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    XSync(display.connection(), True);
    const std::streamoff logged = static_cast<std::streamoff>(fs::file_size(requests));
    const double wallMinusSteady = wallSeconds() - steadySeconds();
    Process process(program.argv, {{"DISPLAY", display.name()},
                                   {"HOME", home.string()},
                                   {"XDG_DATA_HOME", std::nullopt},
                                   {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                   {"QT_QPA_PLATFORM", "xcb"}});
    const auto paint = firstPaint(display, process, process.startedAt() + giveUpSeconds);
    if (!paint) throw std::runtime_error(program.name + " never painted a window");
    Start start;
    start.firstPaint = paint->at - process.startedAt();
    start.paintKiB = residentKiB(process.pid());
    start.width = paint->width;
    start.height = paint->height;
    if (!program.mayLoadCurl && mapsLibrary(process.pid(), "libcurl"))
        throw std::runtime_error(program.name + " loaded libcurl");
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    if (!process.running()) throw std::runtime_error(program.name + " ended by itself");
    start.idleKiB = residentKiB(process.pid());
    process.stop(5);
    if (program.requests) {
        const auto answered = firstAnswer(requests, logged);
        if (!answered) throw std::runtime_error(program.name + " made no request within " +
                                                format("%.0f", settleSeconds) + " s of its first paint");
        start.answered = *answered - wallMinusSteady - process.startedAt();
    }
    fs::remove_all(home);
    return start;
}

struct Figures {
    std::vector<double> paint, answered, idle, paintMemory;
};

void row(const std::string& what, const std::vector<std::string>& figures, const std::string& ratio,
         const std::string& goal, const char* result) {
    std::printf("%-48s", what.c_str());
    for (const auto& figure : figures) std::printf(" %-24s", figure.c_str());
    std::printf(" %-6s %-8s %s\n", ratio.c_str(), goal.c_str(), result);
}

// One figure for every program, the installer's ratio to the request peer's and its goal.
void figureRow(const std::string& what, const std::vector<Spread>& spreads, std::size_t requestPeer,
               const char* pattern, const char* unit, std::optional<double> goal) {
    std::vector<std::string> figures;
    for (const auto& spread : spreads) figures.push_back(spread.median > 0 ? quartileText(spread, pattern, unit) : "-");
    const double ratio = spreads.front().median / spreads[requestPeer].median;
    if (!goal) return row(what, figures, format("%.3f", ratio), "-", "info");
    row(what, figures, format("%.3f", ratio), "<= " + format("%.2f", *goal), ratio <= *goal ? "PASS" : "FAIL");
}

}  // namespace

int startupCommand(const Options& options) {
    const std::string loadAtStart = loadAverage();
    const fs::path work = option(options, "work");
    const fs::path requests = option(options, "requests");
    const int rounds = options.count("rounds") ? std::stoi(option(options, "rounds")) : defaultRounds;
    std::vector<Program> programs{{"installer", {option(options, "installer")}, true}};
    if (options.count("baseline")) programs.push_back({"baseline", {option(options, "baseline")}, true});
    programs.push_back({"window peer", {option(options, "window-peer")}, false, false});
    programs.push_back({"request peer",
                        {option(options, "request-peer"), option(options, "base") + "latest.json", option(options, "ca")},
                        true});
    const std::size_t requestPeer = programs.size() - 1;
    // Without a manifest on the server the installer waits for one, trying again every 5 s: after
    // its first request it is idle.
    fs::remove(fs::path(option(options, "www")) / "downloads" / "latest.json");
    fs::create_directories(work);
    const VirtualDisplay display(work);

    std::fprintf(stderr, "start-up of the installer and its peers, %d rounds of each…\n", rounds);
    std::vector<Figures> figures(programs.size());
    std::optional<Start> installerWindow;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < programs.size(); ++turn) {
            const std::size_t which = (static_cast<std::size_t>(round) + turn) % programs.size();
            const Start start = measure(display, programs[which], work / "home", requests);
            if (!installerWindow && which == 0) installerWindow = start;
            if (installerWindow && (start.width != installerWindow->width || start.height != installerWindow->height))
                throw std::runtime_error(programs[which].name + "'s window is " + std::to_string(start.width) + "x" +
                                         std::to_string(start.height) + ", the installer's " +
                                         std::to_string(installerWindow->width) + "x" +
                                         std::to_string(installerWindow->height));
            Figures& mine = figures[which];
            mine.paint.push_back(start.firstPaint * 1000);
            if (programs[which].requests) mine.answered.push_back(start.answered * 1000);
            mine.idle.push_back(start.idleKiB / 1024);
            mine.paintMemory.push_back(start.paintKiB / 1024);
        }
    }

    const auto spreads = [&](std::vector<double> Figures::*which) {
        std::vector<Spread> result;
        for (const auto& program : figures) result.push_back(spreadOf(program.*which));
        return result;
    };
    std::printf("\nStart-up under Xvfb beside two peers that build the same window, the second one also making one "
                "libcurl request and one SHA-256 of 1 MiB after its first paint: %d runs of each, in turn, median "
                "(interquartile range); load average %s at start, %s at end. Ratio: the installer's median to the "
                "request peer's.\n\n",
                rounds, loadAtStart.c_str(), loadAverage().c_str());
    std::vector<std::string> names;
    for (const auto& program : programs) names.push_back(program.name);
    row("figure", names, "ratio", "goal", "result");
    figureRow("exec to first paint", spreads(&Figures::paint), requestPeer, "%.1f", "ms", paintGoal);
    figureRow("exec to the first request's answer (server)", spreads(&Figures::answered), requestPeer, "%.1f", "ms",
              answerGoal);
    figureRow("resident memory 3 s after the first paint", spreads(&Figures::idle), requestPeer, "%.1f", "MiB",
              memoryGoal);
    figureRow("  reference: resident memory at the first paint", spreads(&Figures::paintMemory), requestPeer, "%.1f",
              "MiB", std::nullopt);
    if (programs[1].name == "baseline") {
        const auto ratioOf = [&](std::vector<double> Figures::*which) {
            return format("%.3f", spreadOf(figures[0].*which).median / spreadOf(figures[1].*which).median);
        };
        std::printf("\ninstaller / baseline, medians: first paint %s, first request's answer %s, memory %s\n",
                    ratioOf(&Figures::paint).c_str(), ratioOf(&Figures::answered).c_str(),
                    ratioOf(&Figures::idle).c_str());
    }
    return 0;
}

}  // namespace bench
