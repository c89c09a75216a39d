// Drives the disk-image transfer events with arbitrary sequences of response heads, data pieces and
// completions against a real part file. After every event the part file must hold exactly the bytes
// counted, and nothing may crash whatever the server does.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "app/config.h"
#include "app/installer.h"
#include "tests/support/test_platform.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing_support::TestPlatform platform;
    testing_support::setTestGlobals(platform.root / "tools", platform.root / "Applications");
    Installer installer(platform);
    platform.app.setDelegate(&installer);
    platform.app.run();
    installer.fileName = "Tavrino.dmg";
    installer.fileTotal = 1000001;
    installer.fileHash = std::string(64, '0');

    static const char piece[65536] = {};
    Input input{data, size};
    const auto part = *installer.workDir / "Tavrino.dmg.part";
    installer.startDownload();
    for (int rounds = 0; rounds < 64 && !input.empty() && !installer.finished; ++rounds) {
        platform.main.advance(4);
        if (!installer.handle) continue;
        testing_support::FakeTask task;
        const std::uint8_t kind = input.byte();
        const int status = input.word() % 600;
        const bool allowed =
            installer.didReceiveResponse(task, {(kind & 1) == 0, status}) == platform::ResponseDisposition::allow;
        for (std::uint8_t pieces = input.byte() % 8; allowed && pieces > 0 && task.cancels == 0; --pieces) {
            installer.didReceiveData(task, piece, input.word());
            if (installer.received != static_cast<std::int64_t>(std::filesystem::file_size(part))) std::abort();
        }
        installer.didCompleteWithError(task, std::nullopt);
        platform.background.drain();
    }
    return 0;
}
