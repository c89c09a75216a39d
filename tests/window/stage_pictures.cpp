// Renders the installer's real window offscreen in each stage of a run and saves one PNG per stage
// in the folder given, for the README:  stage-pictures DIR
// The stages are driven through the installer's own methods; the network and the tools are the
// unit tests' fakes, so the pictures need no server.
#include <QApplication>
#include <QMainWindow>
#include <QPixmap>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/config.h"
#include "app/installer.h"
#include "platform/application_qt.h"
#include "platform/dispatch_qt.h"
#include "platform/queues_threads.h"
#include "platform/window_qt.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/virtual_main_queue.h"

namespace {

class PicturePlatform final : public platform::Platform {
public:
    explicit PicturePlatform(const char* programName)
        : app(platform::makeQtApplication(programName)), main(platform::makeQtMainQueue()),
          clockSource(platform::makeSystemClock()) {
        std::filesystem::create_directories(home.path() / ".local/share");
    }
    platform::MainQueue& mainQueue() override { return *main; }
    platform::Queue& userInitiatedQueue() override { return background; }
    platform::Clock& clock() override { return *clockSource; }
    platform::Application& application() override { return *app; }
    platform::Http& http() override { return httpLayer; }
    platform::Workspace& workspace() override { return work; }
    std::unique_ptr<platform::OperationQueue> makeOperationQueue() override { return platform::makeThreadOperationQueue(); }
    std::optional<platform::Path> applicationSupportDirectory() override { return home.path() / ".local/share"; }
    std::optional<platform::Path> homeDirectory() override { return home.path(); }

    std::unique_ptr<platform::Application> app;
    std::unique_ptr<platform::MainQueue> main;
    std::unique_ptr<platform::Clock> clockSource;
    testing_support::ManualQueue background;
    testing_support::FakeHttp httpLayer;
    testing_support::FakeWorkspace work;
    testing_support::TempDir home;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    PicturePlatform platform(argv[0]);
    testing_support::setTestGlobals(platform.home.path() / "tools", platform.home.path() / "Applications");
    supportEmail = "support@quorvel.example";

    Installer run(platform);
    platform.app->setDelegate(&run);
    run.applicationDidFinishLaunching();
    auto& window = static_cast<platform::QtWindow&>(*run.window).widget();
    const auto save = [&](const std::string& name) {
        QApplication::processEvents();
        QApplication::processEvents();
        window.grab().save(QString::fromStdString((out / (name + ".png")).string()));
    };

    save("checking-for-version");
    platform.httpLayer.shared.tasks.at(0).completion(std::nullopt, std::nullopt, "offline");
    save("waiting");

    run.fileName = "Tavrino-2.0.dmg";
    run.version = "2.0";
    run.fileTotal = 104900000;
    run.startDownload();
    testing_support::FakeTask task;
    run.didReceiveResponse(task, {true, 200});
    run.received = 12400000;
    run.showProgress(true);
    run.didCompleteWithError(task, "connection reset");
    save("dropped");

    run.received = 52400000;
    run.showProgress(true);
    run.setStatus("Continuing the download of Tavrino 2.0…");
    save("continuing");

    run.fail("The download arrived damaged twice. Try again later.");
    save("failed");
    run.applicationWillTerminate();
    return 0;
}
