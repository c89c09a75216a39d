#pragma once

// The fixture of the end-to-end tests: the real installer, built with the e2e settings, run as a
// child process with its home in a temporary folder, against local HTTPS servers and the stand-in
// tools, and releases made with the publishing tools.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/virtual_display.h"
#include "tests/support/run_log_lines.h"
#include "tests/support/temp_dir.h"
#include "tools/fuse_volume.h"

namespace e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::runLogLines;

// The run log, which stays in the working directory whatever the ending.
inline const std::string logName = "install.log";

// Longer than every retry delay of the installer (manifest 5 s, download 4 s, re-download 2 s).
inline constexpr milliseconds quietAfterFailure = 6500ms;

inline bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
inline bool killedBy(int status, int number) { return WIFSIGNALED(status) && WTERMSIG(status) == number; }

// Whether the process has taken over SIGTERM (caught or ignored), from /proc/PID/status.
inline bool handlesSigterm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long bit = 1ULL << (SIGTERM - 1);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("SigIgn:") || line.starts_with("SigCgt:")) {
            if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
        }
    }
    return false;
}

inline void flipByte(const fs::path& file, std::int64_t offset) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekg(offset);
    const char byte = static_cast<char>(io.get());
    io.seekp(offset);
    io.put(static_cast<char>(byte ^ 0x5a));
    if (!io.flush()) throw std::runtime_error("cannot change " + file.string());
}

inline void writeRandomFile(const fs::path& file, std::int64_t size) {
    std::mt19937_64 random(static_cast<std::uint64_t>(size));
    std::vector<std::uint64_t> block(1 << 16);
    std::ofstream out(file, std::ios::binary);
    for (std::int64_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        const auto length = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(length));
        written += length;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// The bundle identifier of the e2e build of the installer.
inline std::string installerBundleID() { return E2E_BUNDLE_ID; }

// What is wrong with a published image whose manifest describes it faithfully.
enum class ImageFault { none, notASquashfsImage, truncated };

struct Recipe {
    std::string version;
    bool ignoresQuit = false;
    std::string team = teamID();
    std::int64_t extraBytes = 0;
    bool changedAfterSigning = false;
    ImageFault imageFault = ImageFault::none;
    std::string bundleID = installerBundleID();
};

struct Release {
    fs::path bundle;
    fs::path manifest;
    fs::path image;
    std::string imageName;
    std::int64_t size = 0;
};

// A copy of the release's image in folder with one byte in its middle changed: what a server sends
// when the download arrives damaged.
inline fs::path damagedImage(const Release& release, const fs::path& folder) {
    const fs::path damaged = folder / "damaged.dmg";
    fs::copy_file(release.image, damaged);
    flipByte(damaged, release.size / 2);
    return damaged;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        run({tool("make-signing-identity"), "--out", identity.string(), "--team", teamID()}, publishLog);

        // The stand-ins the installer runs, with the root their codesign trusts, behind probes that
        // an installer run by an ordinary user can write to as well.
        fs::remove_all(toolFolder());
        fs::create_directories(faults);
        testing_support::writeFile(toolLog, "");
        fs::permissions(toolLog, fs::perms(0666));
        layOutProbedTools(toolFolder(), identity / "root.pem", toolLog, faults);

        fs::remove_all(systemApplications());
        fs::create_directories(systemApplications());
    }

    void TearDown() override {
        // Copies of the demo the installer opened run detached, outside our children.
        for (const fs::path& folder : {root.path(), systemApplications()})
            for (const pid_t pid : processesRunningFrom(folder)) ::kill(pid, SIGKILL);
        // A volume a failed run or a case left attached would keep the temporary folder from going,
        // and its driver, stopped by a case, would make any look into it wait.
        const fs::path folder = fs::canonical(root.path());
        for (const pid_t driver : tools::volume::driversBelow(folder)) ::kill(driver, SIGKILL);
        for (const auto& mount : platform::mounts::within(platform::mounts::current(), folder))
            run({"/usr/bin/fusermount3", "-u", "-z", mount.point.string()}, publishLog);
        if (HasFailure()) std::cerr << "installer output:\n" << testing_support::readFile(installerLog) << '\n';
    }

    static std::string tool(const std::string& name) { return (fs::path(E2E_BUILT_TOOLS) / name).string(); }

    // A demo bundle made, signed and published as the recipe says, in a folder of its own.
    Release publish(const Recipe& recipe) {
        const fs::path out = root / ("release-" + std::to_string(++releases));
        std::vector<std::string> make{tool("make-demo-bundle"), "--out", (out / "bundle").string(), "--version",
                                      recipe.version, "--bundle-id", recipe.bundleID};
        if (recipe.ignoresQuit) make.push_back("--ignore-quit");
        run(make, publishLog);
        Release release;
        release.bundle = out / "bundle" / "Tavrino.app";
        if (recipe.extraBytes > 0) writeRandomFile(release.bundle / "Contents/Resources/large.bin", recipe.extraBytes);
        if (!fs::exists(identity / (recipe.team + ".pem")))
            run({tool("make-signing-identity"), "--out", identity.string(), "--team", recipe.team}, publishLog);
        run({tool("sign-bundle"), "--key", (identity / (recipe.team + "-key.pem")).string(), "--cert",
             (identity / (recipe.team + ".pem")).string(), release.bundle.string()},
            publishLog);
        if (recipe.changedAfterSigning) flipByte(release.bundle / "Contents/Resources/filler.bin", 1000);
        run({tool("publish-release"), "--bundle", release.bundle.string(), "--out", (out / "downloads").string(),
             "--version", recipe.version},
            publishLog);
        release.manifest = out / "downloads" / "latest.json";
        release.imageName = "Tavrino-" + recipe.version + ".dmg";
        release.image = out / "downloads" / release.imageName;
        if (recipe.imageFault != ImageFault::none) {
            if (recipe.imageFault == ImageFault::notASquashfsImage)
                writeRandomFile(release.image, sizeOf(release.image));
            else
                fs::resize_file(release.image, static_cast<std::uintmax_t>(sizeOf(release.image) - (64 << 10)));
            if (sizeOf(release.image) <= 1000000) throw std::runtime_error("the installer would not take the image");
            json manifest = json::parse(testing_support::readFile(release.manifest));
            for (auto& [processor, entry] : manifest["files"].items()) {
                entry["size"] = sizeOf(release.image);
                entry["sha256"] = sha256Of(release.image);
            }
            testing_support::writeFile(release.manifest, manifest.dump(2));
        }
        release.size = sizeOf(release.image);
        return release;
    }

    // The script that serves the release's manifest, and its image with these replies in turn.
    static json routes(const Release& release, json imageReplies) {
        json script = json::object();
        script["/downloads/latest.json"] = json::array({json{{"body_file", release.manifest.string()}}});
        script["/downloads/" + release.imageName] = std::move(imageReplies);
        return script;
    }
    static json image(const Release& release, json reply = json::object()) {
        reply["body_file"] = release.image.string();
        return reply;
    }

    // Copies a published bundle into place as an installed copy.
    static void installDirectly(const Release& release, const fs::path& applications) {
        fs::create_directories(applications);
        fs::copy(release.bundle, applications / "Tavrino.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    std::unique_ptr<Child> startInstaller(const Environment& extra = {}) {
        Environment environment = {
            {"HOME", home.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"DISPLAY", std::nullopt},
            {"no_proxy", "127.0.0.1,localhost"},
            {"NO_PROXY", "127.0.0.1,localhost"},
        };
        for (const auto& [name, value] : extra) environment[name] = value;
        std::vector<std::string> argv = launcher;
        argv.push_back(installerProgram().string());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<Child>(argv, environment, installerLog);
    }

    // The bundle's program, after the words of runAs (to run it as another user).
    std::unique_ptr<Child> startDemo(const fs::path& bundle, std::vector<std::string> runAs = {}) {
        const Environment environment = {{"HOME", home.string()},
                                         {"XDG_RUNTIME_DIR", runtime.string()},
                                         {"QT_QPA_PLATFORM", "offscreen"}};
        runAs.push_back((bundle / "Contents/MacOS/Tavrino").string());
        auto demo = std::make_unique<Child>(runAs, environment, root / "demo.log");
        if (!eventually([&] { return handlesSigterm(demo->pid()) || !demo->running(); }, 20s) || !demo->running())
            throw std::runtime_error("the demo did not start:\n" + testing_support::readFile(root / "demo.log"));
        return demo;
    }

    // A successful run: it quits by itself with status 0, the installed copy is the published
    // bundle, nothing is left in the working directory and the new copy was opened.
    // Unless it is given others, the tools ran once each, in the order of an installation.
    void expectInstalled(Child& installer, const Server& server, const Release& release,
                         const fs::path& applications, const fs::path& workDir,
                         const std::vector<std::string>& toolRuns = {"hdiutil attach 0", "codesign 0", "ditto 0",
                                                                     "hdiutil detach 0"}) {
        // It quits 4 s after opening the new copy; a run at rest for longer than that has failed.
        std::optional<int> status;
        std::string state;
        auto since = std::chrono::steady_clock::now();
        eventually(
            [&] {
                if ((status = installer.waitFor(0ms))) return true;
                if (std::string now = std::to_string(server.requests().size()) + stateOf(workDir); now != state) {
                    state = std::move(now);
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since > 10s;
            },
            180s);
        ASSERT_TRUE(status) << "the installer did not quit by itself after installing; it rests with: " << state;
        EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
        ASSERT_TRUE(fs::exists(applications / "Tavrino.app")) << "nothing installed in " << applications;
        EXPECT_EQ(treeOf(applications / "Tavrino.app"), treeOf(release.bundle));
        EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tavrino.app"});
        std::vector<std::string> left{logName};
        for (const fs::path& point : plantedMounts) left.push_back(point.filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(namesIn(workDir), left);
        EXPECT_FALSE(processesRunningFrom(applications / "Tavrino.app").empty()) << "the new copy was not opened";
        EXPECT_EQ(toolsRunBy(installer.pid()), toolRuns);
        expectMountedWhileInUse(installer.pid(), workDir);
        expectNothingMounted();
    }

    // A failed run stays on screen: it comes to rest with the installer still running. Then it is
    // ended as a logout would, with SIGTERM, which goes through its orderly termination.
    void expectRestsOnScreen(Child& installer, const Server& server) {
        ASSERT_TRUE(settles([&] { return stateOf(server); }, quietAfterFailure, 120s))
            << "the run did not come to rest";
        ASSERT_TRUE(installer.running()) << "the installer quit after a failure instead of staying on screen";
        installer.signal(SIGTERM);
        const auto status = installer.waitFor(20s);
        ASSERT_TRUE(status) << "the installer did not end on SIGTERM";
        EXPECT_TRUE(exitedWith(*status, 0)) << describeWaitStatus(*status);
        expectNothingMounted();
    }

    // The runs of the stand-in tools by the installer with this process id, in order, each as its
    // tool (hdiutil with its verb) and exit status.
    std::vector<std::string> toolsRunBy(pid_t installer) const {
        std::vector<std::string> runs;
        for (const ToolRun& run : toolRuns(toolLog))
            if (run.caller == installer)
                runs.push_back(run.tool + (run.tool == "hdiutil" ? " " + run.firstArgument : "") + " " +
                               (run.status ? std::to_string(*run.status) : "unfinished"));
        return runs;
    }

    // Between attach and detach (while codesign and ditto run) the image is the one mount of ours: a
    // read-only FUSE mount at "mount-" + the installer's process id in the working directory.
    void expectMountedWhileInUse(pid_t installer, const fs::path& workDir) const {
        const fs::path mountPoint = fs::weakly_canonical(workDir) / ("mount-" + std::to_string(installer));
        int runs = 0;
        for (const ToolRun& run : toolRuns(toolLog)) {
            if (run.caller != installer || run.tool == "hdiutil") continue;
            SCOPED_TRACE(run.tool);
            ++runs;
            auto ours = platform::mounts::within(run.mounted, fs::canonical(root.path()));
            std::erase_if(ours, [&](const platform::mounts::Mount& mount) { return isPlanted(mount.point); });
            ASSERT_EQ(ours.size(), 1u);
            EXPECT_EQ(ours.front().point, mountPoint);
            EXPECT_EQ(ours.front().type, "fuse.squashfuse");
            EXPECT_TRUE(ours.front().readOnly);
        }
        EXPECT_GT(runs, 0) << "neither codesign nor ditto ran";
    }

    // After any ending: no mount of ours is left, and no driver of one. What a case planted stays.
    void expectNothingMounted() const {
        const fs::path folder = fs::canonical(root.path());
        for (const auto& mount : platform::mounts::within(platform::mounts::current(), folder))
            if (!isPlanted(mount.point)) ADD_FAILURE() << "still mounted: " << mount.point;
        std::vector<pid_t> left = tools::volume::driversBelow(folder);
        for (const fs::path& point : plantedMounts)
            for (const pid_t driver : tools::volume::driversBelow(platform::mounts::tablePath(point)))
                std::erase(left, driver);
        EXPECT_EQ(left, std::vector<pid_t>{}) << "a squashfuse process is left";
    }

    // Whether a mount point, as the mount table names it, is one that the case planted.
    bool isPlanted(const fs::path& point) const {
        return std::any_of(plantedMounts.begin(), plantedMounts.end(),
                           [&](const fs::path& planted) { return platform::mounts::tablePath(planted) == point; });
    }

    // What a run changes: the server's log, the working directory and the Applications folders.
    std::string stateOf(const Server& server) { return std::to_string(server.requests().size()) + stateOf(work); }
    std::string stateOf(const fs::path& workDir) {
        std::string text;
        for (const fs::path& folder : {workDir, systemApplications(), home / "Applications"})
            for (const std::string& name : namesIn(folder))
                text += "|" + name + ":" + std::to_string(sizeOf(folder / name));
        return text;
    }

    std::vector<Request> imageRequests(const std::vector<Request>& requests, const Release& release) {
        std::vector<Request> found;
        for (const Request& request : requests)
            if (request.path == "/downloads/" + release.imageName) found.push_back(request);
        return found;
    }

    testing_support::TempDir root;
    const fs::path home = root / "home";
    const fs::path runtime = root / "runtime";
    const fs::path identity = root / "identity";
    const fs::path work = home / ".local/share/Quorvel/installer";
    const fs::path installerLog = root / "installer.log";
    const fs::path publishLog = root / "publish.log";
    // What the installer's tools did, by the probes: see layOutProbedTools.
    const fs::path toolLog = root / "tools.log";
    const fs::path faults = root / "faults";
    int releases = 0;
    // Put before the installer's path on its command line, to run it as another user.
    std::vector<std::string> launcher;
    // Mounts that a case made in the working directory and that no run may touch: they stay there
    // after any ending, with the drivers that serve them.
    std::vector<fs::path> plantedMounts;
    // Put after it: arguments, which the installer never reads.
    std::vector<std::string> arguments;
};

inline Request fullRequest(const Release& release) { return {"/downloads/" + release.imageName, std::nullopt}; }
inline Request rangeRequest(const Release& release, std::int64_t from) {
    return {"/downloads/" + release.imageName, "bytes=" + std::to_string(from) + "-"};
}
inline const Request manifestRequest{"/downloads/latest.json", std::nullopt};

// The running-copy alert needs an answer, so these runs use a real X server: Xvfb, where the test
// can focus the alert and press a key in it.
class RunningCopy : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        display.emplace(root / "x");
    }

    std::unique_ptr<Child> startInstallerOnDisplay() {
        return startInstaller({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display->name()}});
    }

    std::optional<VirtualDisplay> display;
};

}  // namespace e2e
