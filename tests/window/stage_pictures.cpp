// Renders the installer's real window offscreen in each stage of a run and saves one PNG per stage
// in the folder given, every one the whole window at its one size, for the README:
//   stage-pictures DIR        (docs/ holds what `build/tests/window/stage-pictures docs` makes)
// The stages are driven through the installer's own methods; the network is the unit tests' fake,
// the running copy is a fake workspace's, and the tools are small scripts, so the pictures need no
// server, image or mount. The install runs on a thread of its own, as the hashing job's queue runs
// it, so that the window can be drawn while it asks before closing the running copy and while it
// installs.
#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "app/config.h"
#include "app/installer.h"
#include "platform/application_qt.h"
#include "platform/dispatch_qt.h"
#include "platform/queues_threads.h"
#include "platform/window_qt.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/virtual_main_queue.h"
#include "verify/digest.h"

namespace {

namespace fs = std::filesystem;

class PicturePlatform final : public platform::Platform {
public:
    explicit PicturePlatform(const char* programName)
        : app(platform::makeQtApplication(programName)), main(platform::makeQtMainQueue()),
          clockSource(platform::makeSystemClock()) {
        fs::create_directories(home.path() / ".local/share");
    }
    platform::MainQueue& mainQueue() override { return *main; }
    platform::Queue& userInitiatedQueue() override { return background; }
    platform::Clock& clock() override { return *clockSource; }
    platform::Application& application() override { return *app; }
    platform::Http& http() override { return httpLayer; }
    platform::Workspace& workspace() override { return work; }
    platform::RunLock& runLock() override { return lock; }
    std::unique_ptr<platform::OperationQueue> makeOperationQueue() override { return platform::makeThreadOperationQueue(); }
    std::optional<platform::Path> applicationSupportDirectory() override { return home.path() / ".local/share"; }
    std::optional<platform::Path> homeDirectory() override { return home.path(); }

    std::unique_ptr<platform::Application> app;
    std::unique_ptr<platform::MainQueue> main;
    std::unique_ptr<platform::Clock> clockSource;
    testing_support::ManualQueue background;
    testing_support::FakeHttp httpLayer;
    testing_support::FakeWorkspace work;
    testing_support::FakeRunLock lock;
    testing_support::TempDir home;
};

void writeScript(const fs::path& path, const std::string& body) {
    testing_support::writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
}

// Tools that do just enough for a successful install: attach puts a bundle on the "volume", codesign
// waits until it is told to go on (a line on the fifo), so that the window can be drawn meanwhile,
// and ditto makes the copy.
void writeTools(const fs::path& tools, const fs::path& go) {
    fs::create_directories(tools);
    writeScript(tools / "hdiutil", "[ \"$1\" = attach ] && mkdir -p \"$7/Tavrino.app\"\nexit 0\n");
    writeScript(tools / "codesign", "read line < '" + go.string() + "'\n");
    writeScript(tools / "ditto", "mkdir -p \"$2/Contents\"\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path out = argv[1];
    fs::create_directories(out);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    PicturePlatform platform(argv[0]);
    const fs::path tools = platform.home.path() / "tools";
    const fs::path go = platform.home.path() / "go";
    testing_support::setTestGlobals(tools, platform.home.path() / "Applications");
    fs::create_directories(platform.home.path() / "Applications");
    supportEmail = "support@quorvel.example";
    writeTools(tools, go);
    if (::mkfifo(go.c_str(), 0600) != 0) return 1;

    Installer run(platform);
    platform.app->setDelegate(&run);
    run.applicationDidFinishLaunching();
    auto& window = static_cast<platform::QtWindow&>(*run.window).widget();
    const auto settle = [] {
        QApplication::processEvents();
        QApplication::processEvents();
    };
    const auto save = [&](const std::string& name, const QPixmap& picture) {
        picture.save(QString::fromStdString((out / (name + ".png")).string()));
    };
    const auto saveWindow = [&](const std::string& name) {
        settle();
        save(name, window.grab());
    };

    saveWindow("checking-for-version");
    platform.httpLayer.shared.tasks.at(0).completion(std::nullopt, std::nullopt, "offline");
    saveWindow("waiting");

    run.fileName = "Tavrino-2.0.dmg";
    run.version = "2.0";
    run.fileTotal = 104900000;
    run.startDownload();
    testing_support::FakeTask task;
    testing_support::SessionEvents events(run);
    events.didReceiveResponse(task, {true, 200});
    run.received = 38500000;
    run.showProgress(true);
    saveWindow("downloading");

    run.received = 12400000;
    run.showProgress(true);
    events.didCompleteWithError(task, "connection reset");
    saveWindow("dropped");

    run.received = 52400000;
    run.showProgress(true);
    run.setStatus("Continuing the download of Tavrino 2.0…");
    saveWindow("continuing");

    // The whole download, as verify finds it.
    run.handle.reset();
    testing_support::writeFile(*run.partURL, "the disk image");
    run.fileHash = fileDigest(*run.partURL);
    run.verify();
    saveWindow("checking");

    // A running copy that quits when asked: the alert comes first, over the window.
    platform.work.runningPerQuery = {{{4242}}, {}};
    QTimer poll;
    bool alertShown = false;
    bool installingShown = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            alert && alert->isVisible() && !alertShown) {
            alertShown = true;
            QPixmap picture = window.grab();
            const QPixmap box = alert->grab();
            QPainter painter(&picture);
            const QPoint corner((picture.width() - box.width()) / 2, (picture.height() - box.height()) / 2);
            painter.drawPixmap(corner, box);
            painter.setPen(QColor(150, 150, 150));
            painter.drawRect(QRect(corner, box.size()).adjusted(0, 0, -1, -1));
            painter.end();
            save("alert", picture);
            for (QAbstractButton* button : alert->buttons())
                if (button->text() == "Close it and continue") button->click();
        }
        if (!installingShown && run.statusLabel->stringValue() == "Installing Tavrino…") {
            installingShown = true;
            saveWindow("installing");
            // Lets codesign, waiting on the fifo, go on.
            const int writer = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
            if (writer >= 0) {
                static_cast<void>(::write(writer, "go\n", 3));
                ::close(writer);
            }
        }
    });
    poll.start(10);
    QEventLoop installed;
    std::thread installing([&] {
        platform.background.drain();
        platform.main->async([&] { installed.quit(); });
    });
    installed.exec();
    installing.join();
    poll.stop();
    saveWindow("installed");

    run.fail("The download arrived damaged twice. Try again later.");
    saveWindow("failed");
    run.applicationWillTerminate();
    return alertShown && installingShown ? 0 : 1;
}
