// What a screen reader receives from the real installer, and what it says. The installer runs on an
// X server and a session bus of its own, under a listener (atspi_listener.py) that records the AT-SPI
// events of its objects as they arrive, beside the screen reader of this desktop, Orca, whose
// transcript tells what it would say.
//
// What Orca makes of the events: a notification is spoken as it shows, wherever the focus is; a
// window that becomes active is spoken with its title and description, then the control that has the
// focus; a progress bar's value changes are spoken while its application is active, and its name with
// its value when the bar itself is read; a status bar is read out on request. Changes of a label that
// does not have the focus are not spoken.

#include <sstream>

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

const std::string supportLine = "If this keeps happening, write to " E2E_SUPPORT_EMAIL ".";

// A session bus of its own, on which the accessibility bus and its registry start when first asked
// for, with the test's home and settings kept in memory; they end with it.
class SessionBus {
public:
    SessionBus(const fs::path& folder, const fs::path& home, const fs::path& runtime) : log_(folder / "bus.log") {
        fs::create_directories(folder);
        daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                 "--print-address=1"},
                        Environment{{"DISPLAY", std::nullopt},
                                    {"HOME", home.string()},
                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                    {"GSETTINGS_BACKEND", "memory"}},
                        log_);
        if (!eventually([&] { return !(address_ = addressIn(log_)).empty() || !daemon_->running(); }, 20s) ||
            address_.empty())
            throw std::runtime_error("the session bus did not start:\n" + testing_support::readFile(log_));
    }
    ~SessionBus() {
        daemon_->signal(SIGTERM);
        daemon_->waitFor(5s);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    static std::string addressIn(const fs::path& log) {
        std::istringstream lines(testing_support::readFile(log));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("unix:")) return line;
        return "";
    }

    fs::path log_;
    std::optional<Child> daemon_;
    std::string address_;
};

// Orca, the desktop's screen reader, on the test's display and session bus. It refuses to start
// beside another Orca of the same user, so it runs in a process namespace of its own, and it ends
// with this object. It has no speech server: its debug output still records each utterance as a
// line "SPEECH OUTPUT: '...'", written out line by line here.
class Orca {
public:
    Orca(const fs::path& folder, const Environment& session) : debug_(folder / "orca.debug") {
        fs::create_directories(folder / "prefs");
        testing_support::writeFile(folder / "prefs/orca-customizations.py",
                                   "import orca.debug, orca.settings\n"
                                   "orca.debug.debugFile.reconfigure(line_buffering=True)\n"
                                   "orca.settings.speechServerFactory = None\n"
                                   "orca.settings.enableBraille = False\n");
        process_.emplace(std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                                                  "--kill-child", "/usr/bin/orca", "--debug-file", debug_.string(),
                                                  "--user-prefs", (folder / "prefs").string()},
                         session, folder / "orca.log");
        if (!waitToSay("Screen reader on.", 30s))
            throw std::runtime_error("Orca did not start:\n" + testing_support::readFile(folder / "orca.log"));
    }

    // What it said so far, one utterance each, in order.
    std::vector<std::string> said() const {
        static const std::string mark = "SPEECH OUTPUT: '";
        std::vector<std::string> utterances;
        std::istringstream lines(fs::exists(debug_) ? testing_support::readFile(debug_) : "");
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find(mark);
            if (start == std::string::npos) continue;
            const std::string rest = line.substr(start + mark.size());
            // The voice follows the quoted text: "' voice=...", "'{...}" or nothing.
            const auto end = std::min(rest.find("'{"), rest.find("' voice="));
            utterances.push_back(end == std::string::npos ? rest.substr(0, rest.rfind('\'')) : rest.substr(0, end));
        }
        return utterances;
    }

    // Waits at most timeout for it to say the utterance; true once it has.
    bool waitToSay(const std::string& utterance, milliseconds timeout) const {
        return eventually(
            [&] {
                const auto all = said();
                return std::find(all.begin(), all.end(), utterance) != all.end();
            },
            timeout);
    }

private:
    fs::path debug_;
    std::optional<Child> process_;
};

class ScreenReader : public RunningCopy {
protected:
    void SetUp() override {
        RunningCopy::SetUp();
        bus.emplace(root / "bus", home, runtime);
        orca.emplace(root / "orca", Environment{{"DISPLAY", display->name()},
                                                {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                                {"AT_SPI_BUS_ADDRESS", std::nullopt},
                                                {"HOME", home.string()},
                                                {"XDG_RUNTIME_DIR", runtime.string()},
                                                {"GSETTINGS_BACKEND", "memory"}});
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "heard:\n" << transcript() << '\n';
            std::cerr << "Orca said:\n";
            for (const std::string& utterance : orca->said()) std::cerr << "  " << utterance << '\n';
        }
        orca.reset();
        RunningCopy::TearDown();
    }

    // The installer on the display and the bus, under the listener; the child is the listener, which
    // ends when the installer does.
    std::unique_ptr<Child> startHeardInstaller() {
        launcher = {"/usr/bin/python3", E2E_ATSPI_LISTENER, events.string(), "--"};
        auto listener = startInstaller({{"QT_QPA_PLATFORM", "xcb"},
                                        {"DISPLAY", display->name()},
                                        {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                        {"AT_SPI_BUS_ADDRESS", std::nullopt},
                                        {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
        if (!eventually([&] { return installerPid() || !listener->running(); }, 30s) || !installerPid())
            throw std::runtime_error("the listener did not start the installer");
        return listener;
    }

    // Every record so far, in the order the listener wrote them.
    std::vector<json> heard() const {
        std::vector<json> records;
        std::istringstream lines(testing_support::readFile(events));
        for (std::string line; std::getline(lines, line);)
            if (auto record = json::parse(line, nullptr, false); record.is_object()) records.push_back(record);
        return records;
    }

    std::optional<pid_t> installerPid() const {
        for (const json& record : heard())
            if (record.contains("started")) return record["started"].get<pid_t>();
        return std::nullopt;
    }

    // The installer's exit status, once the listener saw it end.
    std::optional<int> installerExit() const {
        for (const json& record : heard())
            if (record.contains("exited")) return record["exited"].get<int>();
        return std::nullopt;
    }

    std::vector<json> eventsOf(const std::string& role, const std::string& type) const {
        std::vector<json> found;
        for (const json& record : heard())
            if (record.value("role", "") == role && record.value("event", "") == type) found.push_back(record);
        return found;
    }

    // The texts the status line took, in order, as its insertions tell them; or those it gave up.
    std::vector<std::string> statusTexts(const std::string& change) const {
        std::vector<std::string> texts;
        for (const json& record : eventsOf("status bar", "object:text-changed:" + change))
            texts.push_back(record.value("data", ""));
        return texts;
    }

    // Each text shown on the status line reached the screen reader as the text it replaced, deleted,
    // and the new one, inserted, beside a change of its name. Qt's bridge joins the accessibility bus
    // in the background as the application starts, so the first status, shown at once, may be
    // before it and reach nobody.
    void expectStatusHeard(std::vector<std::string> shown) const {
        std::vector<std::string> replaced = {"Starting…"};
        replaced.insert(replaced.end(), shown.begin(), shown.end() - 1);
        const auto inserted = statusTexts("insert");
        if (!inserted.empty() && inserted.front() != shown.front()) {
            shown.erase(shown.begin());
            replaced.erase(replaced.begin());
        }
        EXPECT_EQ(inserted, shown);
        EXPECT_EQ(statusTexts("delete"), replaced);
        EXPECT_GE(eventsOf("status bar", "object:property-change:accessible-name").size(), shown.size());
    }

    // One line a record, for a person to read.
    std::string transcript() const {
        std::string text;
        for (const json& record : heard()) {
            if (!record.contains("event")) {
                text += record.dump() + "\n";
                continue;
            }
            text += record["event"].get<std::string>() + "  " + record.value("role", "") + " \"" +
                    record.value("name", "") + "\"";
            if (record.contains("data")) text += "  data \"" + record["data"].get<std::string>() + "\"";
            if (!record.value("description", "").empty())
                text += "  description \"" + record["description"].get<std::string>() + "\"";
            if (record.contains("value"))
                text += "  value " + record["value"].dump() + " of " + record["minimum"].dump() + ".." +
                        record["maximum"].dump();
            if (record["event"].get<std::string>().starts_with("object:state-changed"))
                text += "  " + std::to_string(record.value("detail1", 0));
            text += "\n";
        }
        return text;
    }

    // Runs xdotool on the display, at most 20 s; what it printed.
    std::string xdotool(const std::vector<std::string>& words) {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), words.begin(), words.end());
        const fs::path output = root / "xdotool.out";
        fs::remove(output);
        Child tool(argv, {{"DISPLAY", display->name()}}, output);
        const auto status = tool.waitFor(20s);
        if (!status || !exitedWith(*status, 0))
            throw std::runtime_error("xdotool did not succeed:\n" + testing_support::readFile(output));
        return testing_support::readFile(output);
    }
    // The mapped top-level window of a process, as xdotool names it.
    std::string windowOf(pid_t owner) {
        std::istringstream found(xdotool({"search", "--onlyvisible", "--pid", std::to_string(owner)}));
        std::string window;
        std::getline(found, window);
        return window;
    }
    // The installer's window gives the focus to another window and, once it is no longer active, takes
    // it back, as when its user comes back to it: the window becomes active again.
    void reactivateInstallerWindow() {
        const auto deactivations = eventsOf("frame", "window:deactivate").size();
        display->cover();
        xdotool({"windowfocus", "--sync", windowOf(::getpid())});
        if (!eventually([&] { return eventsOf("frame", "window:deactivate").size() > deactivations; }, 20s))
            throw std::runtime_error("the installer's window stayed active");
        xdotool({"windowfocus", "--sync", windowOf(*installerPid())});
    }
    // A press and release of the key, as the keyboard gives it, in the installer's window.
    void pressInInstallerWindow(const std::string& key) {
        xdotool({"windowfocus", "--sync", windowOf(*installerPid()), "key", key});
    }

    // The bar's value changes, each read as it arrived; the bar keeps its name through them all.
    std::vector<json> barChanges() const {
        const auto changes = eventsOf("progress bar", "object:property-change:accessible-value");
        for (const json& change : changes) EXPECT_EQ(change.value("name", ""), "Download progress");
        return changes;
    }
    static double fraction(const json& change) {
        const double minimum = change.value("minimum", 0.0);
        return (change.value("value", -1.0) - minimum) / (change.value("maximum", 0.0) - minimum);
    }

    std::optional<SessionBus> bus;
    std::optional<Orca> orca;
    const fs::path events = root / "heard.jsonl";
};

TEST_F(ScreenReader, HearsTheStatusLineAndTheBarThroughAWholeRun) {
    const Release old = publish({.version = "1.0"});
    installDirectly(old, systemApplications());
    auto demo = startDemo(systemApplications() / "Tavrino.app");
    const Release release = publish({.version = "2.0"});
    FixtureServer server(root / "server",
                         routes(release, json::array({image(release, {{"cut_after", 700000}}), image(release)})));

    auto listener = startHeardInstaller();
    ASSERT_TRUE(display->pressKeyInAlert("Return", 60s)) << "no alert asked to close the running copy";
    ASSERT_TRUE(listener->waitFor(120s)) << "the installer did not quit by itself after installing";
    ASSERT_EQ(installerExit(), 0);
    ASSERT_TRUE(fs::exists(systemApplications() / "Tavrino.app"));

    expectStatusHeard({"Checking for the newest version…", "Downloading Tavrino 2.0…",
                       "The connection dropped. Waiting to continue…", "Continuing the download of Tavrino 2.0…",
                       "Checking the download…", "Installing Tavrino…", "Tavrino 2.0 is installed."});
    // Empty as the download starts, part full as it continues, full once installed.
    const auto bar = barChanges();
    ASSERT_GE(bar.size(), 3u) << "the bar's value changes did not reach the screen reader";
    EXPECT_EQ(fraction(bar.front()), 0);
    EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](const json& change) {
        return fraction(change) > 0 && fraction(change) < 1;
    })) << "no change read between empty and full";
    EXPECT_EQ(fraction(bar.back()), 1);

    // The success, read out as an alert wherever the focus is, with the button's new title.
    const std::string detail =
        "It is in your " + systemApplications().filename().string() + " folder. Opening it now… Done";
    const auto alerts = eventsOf("notification", "object:state-changed:showing");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].value("name", ""), "Tavrino 2.0 is installed.");
    EXPECT_EQ(alerts[0].value("description", ""), detail);
    EXPECT_TRUE(orca->waitToSay("notification Tavrino 2.0 is installed.", 20s));
    EXPECT_TRUE(orca->waitToSay(detail + ".", 20s)) << "Orca ends a sentence with a stop where it pauses";
}

TEST_F(ScreenReader, HearsAFailureAsAnAlertWhereverTheFocusIs) {
    const Release release = publish({.version = "2.0"});
    const fs::path damaged = damagedImage(release, root.path());
    FixtureServer server(root / "server", routes(release, json::array({json{{"body_file", damaged.string()}}})));

    auto listener = startHeardInstaller();
    const std::string message = "The download arrived damaged twice. Try again later.";
    ASSERT_TRUE(eventually([&] { return !eventsOf("notification", "object:state-changed:showing").empty(); }, 60s))
        << "the failure reached no screen reader as an alert";
    EXPECT_TRUE(orca->waitToSay("notification " + message, 20s));
    EXPECT_TRUE(orca->waitToSay(supportLine, 20s));
    ASSERT_FALSE(installerExit()) << "the installer quit after a failure instead of staying on screen";
    pressInInstallerWindow("Return");
    ASSERT_TRUE(listener->waitFor(20s)) << "Return did not press Quit";
    EXPECT_EQ(installerExit(), 0);

    expectStatusHeard({"Checking for the newest version…", "Downloading Tavrino 2.0…", "Checking the download…",
                       "The download arrived damaged. Starting it again…", "Downloading Tavrino 2.0…",
                       "Checking the download…", message});
    const auto alerts = eventsOf("notification", "object:state-changed:showing");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].value("detail1", 0), 1);
    EXPECT_EQ(alerts[0].value("name", ""), message);
    EXPECT_EQ(alerts[0].value("description", ""), supportLine);
    const auto records = heard();
    const auto shownAt = std::find_if(records.begin(), records.end(), [&](const json& record) {
        return record.value("event", "") == "object:text-changed:insert" && record.value("data", "") == message;
    });
    EXPECT_LT(shownAt - records.begin(), std::find(records.begin(), records.end(), alerts[0]) - records.begin())
        << "the alert came before the status line showed the failure";
    const auto bar = barChanges();
    ASSERT_FALSE(bar.empty());
    EXPECT_EQ(fraction(bar.back()), 0) << "the bar does not stand empty after the failure";
}

// With no server to answer, the run stays at its first statuses. Whenever its window becomes active,
// Orca says its title, then the status line, then the button that has the focus.
TEST_F(ScreenReader, SaysTheStatusWithTheWindowAsItBecomesActive) {
    auto listener = startHeardInstaller();
    // The bridge has joined the accessibility bus once its events arrive.
    ASSERT_TRUE(eventually([&] { return !statusTexts("insert").empty(); }, 30s)) << "no event reached the bus";
    reactivateInstallerWindow();
    const std::string frame = "Install Tavrino frame.";
    ASSERT_TRUE(eventually(
        [&] {
            const auto said = orca->said();
            const auto last = std::find(said.rbegin(), said.rend(), frame);
            return last != said.rend() && std::find(said.rbegin(), last, "Quit push button.") != last;
        },
        20s))
        << "the window was not announced";

    const std::vector<std::string> statuses = {"Starting…", "Checking for the newest version…",
                                               "Waiting for the internet connection…"};
    const auto said = orca->said();
    for (auto at = std::find(said.begin(), said.end(), frame); at != said.end();
         at = std::find(at + 1, said.end(), frame)) {
        ASSERT_NE(at + 1, said.end());
        EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), *(at + 1)) != statuses.end())
            << "the window's title was followed by \"" << *(at + 1) << "\", not the status line";
    }
    ::kill(*installerPid(), SIGTERM);
    ASSERT_TRUE(listener->waitFor(20s)) << "the installer did not end on SIGTERM";
    EXPECT_EQ(installerExit(), 0);
}

}  // namespace
}  // namespace e2e
