/*
 * Builds the sandbox in which the installation tests run: shell scripts take the place of hdiutil,
 * codesign and ditto, and an installer is launched on the test platform with its download already
 * in place. A test may rewrite the scripts, then runs the installation and looks at what is left.
 * The scripts append their calls to one log file, which is parsed back into tool names and
 * arguments, so script and parser must agree on its format.
 */
#include "tests/install/install_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "app/config.h"
#include "tests/support/run_log_lines.h"

namespace install_testing {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::RecordingLabel;
using testing_support::writeFile;

namespace {

// The tools are started as programs, so the file needs its execute permission as well as the shell
// line at its top.
void writeScript(const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::all);
}

// Appends "--- NAME" and then each argument on a line of its own to the log.
std::string logCall(const std::string& name, const fs::path& log) {
    // printf writes each argument as it is, where echo could interpret a backslash or take a
    // leading dash as an option.
    return "{ echo '--- " + name + "'; for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done; } >> '" +
           log.string() + "'\n";
}

// The script reads its arguments by position: in the installer's attach call $2 is the image and
// $7 the mount point, after -nobrowse, -readonly, -noautoopen and -mountpoint. Changing that order
// in the installer means changing it here.
std::string hdiutil(const ToolScript& script, const fs::path& log, const fs::path& applications) {
    std::string attach;
    using TopLink = ToolScript::TopLink;
    // A link takes precedence over volumeBundle, which is "Tavrino.app" by default. With a failing
    // attachStatus neither is made, and the script just exits with that status.
    if (script.attachStatus == 0 && script.topLink != TopLink::none) {
        const fs::path target = script.topLink == TopLink::toInstalledCopy ? applications / "Tavrino.app"
                                                                           : applications / "nowhere" / "Tavrino.app";
        attach = "  ln -s '" + target.string() + "' \"$7/Tavrino.app\" || exit 70\n";
    } else if (script.attachStatus == 0 && !script.volumeBundle.empty())
        attach = "  bundle=\"$7/" + script.volumeBundle +
                 "\"\n"
                 "  mkdir -p \"$bundle/Contents/MacOS\" && printf 'bundle\\n' > \"$bundle/Contents/Info.plist\" &&\n"
                 "    cp \"$2\" \"$bundle/Contents/image\" || exit 70\n";
    // The call is logged before anything can fail, so failed attaches show up too. Detach unmounts
    // first and then deletes only what is inside, leaving the mount point itself for the installer
    // to remove.
    return logCall("hdiutil", log) +
           "case \"$1\" in\n"
           "attach)\n" +
           attach + "  exit " + std::to_string(script.attachStatus) +
           " ;;\n"
           "detach)\n"
           "  if mountpoint -q \"$2\"; then umount -l \"$2\"; fi\n"
           "  find \"$2\" -mindepth 1 -delete\n"
           "  exit 0 ;;\n"
           "esac\n"
           "exit 64\n";
}

std::string ditto(const ToolScript& script, const fs::path& log) {
    // The partial copy is written before "started", so whoever reads that word can count on the
    // half-written file being there.
    if (!script.dittoHangsAfterTelling.empty())
        return logCall("ditto", log) +
               "mkdir -p \"$2/Contents\" && printf 'half' > \"$2/Contents/half-written\"\n"
               "printf started > '" + script.dittoHangsAfterTelling + "'\n"
               // Opening a FIFO nobody writes waits until a signal ends the shell.
               "mkfifo '" + script.dittoHangsAfterTelling + ".never' && read -r line < '" +
               script.dittoHangsAfterTelling + ".never'\n"
               "exit 1\n";
    // Copying "$1/." puts the bundle's contents into $2; a plain "$1" would nest the bundle inside
    // the folder just made.
    if (script.dittoCopies) return logCall("ditto", log) + "mkdir -p \"$2\" && cp -a \"$1/.\" \"$2\"\n";
    return logCall("ditto", log) +
           "mkdir -p \"$2/Contents\" && printf 'half' > \"$2/Contents/half-written\"\n"
           "exit 1\n";
}

// The unchecked cast holds only because the test platform's labels are RecordingLabel objects.
const std::vector<std::string>& historyOf(platform::Label* label) {
    return static_cast<RecordingLabel*>(label)->history;
}

}  // namespace

// GoogleTest finds this by its name and namespace when it prints a failed comparison. The brackets
// keep empty arguments and spaces visible.
void PrintTo(const ToolCall& call, std::ostream* out) {
    *out << call.tool;
    for (const auto& argument : call.arguments) *out << " [" << argument << "]";
}

// The paths derive from sandbox, which the class declares before them and so constructs first. The
// default tools, with which every step succeeds, are in place before the installer launches.
InstallTest::InstallTest()
    : tools(sandbox / "tools"), applications(sandbox / "Applications"), toolLog(sandbox / "tools.log") {
    fs::create_directories(tools);
    fs::create_directories(applications);
    testing_support::setTestGlobals(tools, applications);
    writeTools({});

    platform.app.setDelegate(&installer);
    platform.app.run();
    platform.main.runUntilIdle();
    // Texts shown during the launch are dropped, so the histories that tests compare start with
    // the installation.
    static_cast<RecordingLabel*>(installer.statusLabel)->history.clear();
    static_cast<RecordingLabel*>(installer.detailLabel)->history.clear();

    installer.version = "2.0";
    installer.fileName = "Tavrino-2.0.dmg";
    installer.partURL = workDir() / "Tavrino-2.0.dmg.part";
    writeFile(partURL(), partBytes);
}

// Overwrites the scripts of an earlier call, so a test can replace the constructor's defaults. For
// a missing codesign the earlier script has to be deleted, or it would still run.
void InstallTest::writeTools(const ToolScript& script) {
    writeScript(tools / "hdiutil", hdiutil(script, toolLog, applications));
    if (script.codesignMissing)
        fs::remove(tools / "codesign");
    else
        writeScript(tools / "codesign", logCall("codesign", toolLog) + "exit " + std::to_string(script.codesignStatus) + "\n");
    writeScript(tools / "ditto", ditto(script, toolLog));
}

// The order matters: drain runs the installation to its end, and only then does the main queue
// carry out what it posted. Delayed work, such as quitting after four seconds, still waits for the
// test to advance the clock.
void InstallTest::runInstall() {
    platform.background.async([this] { installer.install(); });
    platform.background.drain();
    platform.main.runUntilIdle();
}

std::vector<ToolCall> InstallTest::toolCalls() const {
    std::vector<ToolCall> calls;
    std::istringstream log(readFile(toolLog));
    for (std::string line; std::getline(log, line);) {
        // Only a line starting with "--- " opens a new call, so codesign's "--verify" stays an
        // argument. The lines "--- ditto", "/a b" and "/c" become one ditto call with two
        // arguments.
        if (line.rfind("--- ", 0) == 0)
            calls.push_back({line.substr(4), {}});
        else if (!calls.empty())
            calls.back().arguments.push_back(line);
    }
    return calls;
}

std::vector<std::string> InstallTest::toolsRun() const {
    std::vector<std::string> names;
    for (const auto& call : toolCalls())
        names.push_back(call.tool == "hdiutil" && !call.arguments.empty() ? "hdiutil " + call.arguments[0] : call.tool);
    return names;
}

std::vector<std::string> InstallTest::namesIn(const platform::Path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms make a missing folder yield an empty list instead of an exception.
    // Directory order is unspecified, hence the sort.
    for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
         entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The installer runs inside the test process, so its identifier in the folder's name is this
// process's own.
platform::Path InstallTest::mountPoint() const { return workDir() / ("mount-" + std::to_string(::getpid())); }

std::vector<std::string> InstallTest::logLines() const {
    return testing_support::runLogLines(workDir() / RunLog::fileName);
}

std::vector<std::string> InstallTest::statusHistory() const { return historyOf(installer.statusLabel); }
std::vector<std::string> InstallTest::detailHistory() const { return historyOf(installer.detailLabel); }

// Keeps the layout that the attach script writes, with the marker where that script puts the
// image's bytes, so one read of Contents/image tells which copy is installed.
void InstallTest::makeBundle(const platform::Path& bundle, const std::string& marker) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    writeFile(bundle / "Contents" / "Info.plist", "bundle\n");
    writeFile(bundle / "Contents" / "image", marker);
}

}  // namespace install_testing
