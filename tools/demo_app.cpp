// The demo application that a release bundle carries: one window that says which version runs.
// It quits normally on SIGTERM, unless its bundle's Info.plist sets DemoIgnoresQuit, in which case
// it ignores SIGTERM, like an application that refuses to quit.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <optional>

#include "platform/descriptor_posix.h"
#include "tools/info_plist.h"
#include "tools/tool_support.h"

namespace {

namespace fs = tools::fs;

// The write end of the pipe that turns SIGTERM into an event of the Qt event loop.
volatile std::sig_atomic_t quitPipeWriteEnd = -1;

extern "C" void onTerminate(int) {
    const int savedErrno = errno;
    const char byte = 'q';
    static_cast<void>(::write(quitPipeWriteEnd, &byte, 1));
    errno = savedErrno;
}

struct Bundle {
    std::string version;
    bool ignoresQuit = false;
};

// The bundle this program runs from: NAME.app/Contents/MacOS/PROGRAM with a version in
// Contents/Info.plist; nothing when it runs from anywhere else.
std::optional<Bundle> ownBundle() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const fs::path macOS = program.parent_path();
    const fs::path contents = macOS.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
        contents.parent_path().extension() != ".app")
        return std::nullopt;
    const auto info = tools::plist::read(contents / "Info.plist");
    if (!info) return std::nullopt;
    const auto version = info->find("CFBundleShortVersionString");
    if (version == info->end() || !std::holds_alternative<std::string>(version->second)) return std::nullopt;
    Bundle bundle{std::get<std::string>(version->second)};
    const auto ignores = info->find("DemoIgnoresQuit");
    bundle.ignoresQuit = ignores != info->end() && std::holds_alternative<bool>(ignores->second) &&
                         std::get<bool>(ignores->second);
    return bundle;
}

// The self-pipe, both ends closed when destroyed.
struct QuitPipe {
    platform::posix::Descriptor readEnd;
    platform::posix::Descriptor writeEnd;
};

QuitPipe makeQuitPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw tools::Failure("cannot make a pipe");
    return {platform::posix::Descriptor(ends[0]), platform::posix::Descriptor(ends[1])};
}

void setTerminateAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0) throw tools::Failure("cannot set the SIGTERM action");
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("tavrino-demo", "NAME.app/Contents/MacOS/PROGRAM (no options)", [&] {
        const auto bundle = ownBundle();
        const QuitPipe quitPipe = makeQuitPipe();
        if (bundle && bundle->ignoresQuit) {
            setTerminateAction(SIG_IGN);
        } else {
            quitPipeWriteEnd = quitPipe.writeEnd.get();
            setTerminateAction(onTerminate);
        }

        QApplication application(argc, argv);
        QSocketNotifier notifier(quitPipe.readEnd.get(), QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &application, [&] {
            char byte = 0;
            while (::read(quitPipe.readEnd.get(), &byte, 1) > 0) {
            }
            QApplication::quit();
        });

        QWidget window;
        window.setWindowTitle("Tavrino");
        auto* layout = new QVBoxLayout(&window);
        auto* label = new QLabel(bundle ? QString("Tavrino %1 is running").arg(QString::fromStdString(bundle->version))
                                        : QString("Tavrino is running outside an application bundle"));
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        window.resize(360, 120);
        window.show();
        return application.exec();
    });
}
