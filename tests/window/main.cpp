#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

QtMessageHandler forward = nullptr;

// The offscreen platform says so each time it cannot raise a window or pass on size hints.
void dropOffscreenNotices(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    forward(type, context, message);
}

}  // namespace

// Every window of these tests is offscreen, even where a display is at hand.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    forward = qInstallMessageHandler(dropOffscreenNotices);
    std::string runtime;
    if (!getenv("XDG_RUNTIME_DIR")) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "window-tests-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            runtime = pattern;
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (!runtime.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }
    return status;
}
