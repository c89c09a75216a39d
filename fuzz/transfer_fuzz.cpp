// Drives the disk-image transfer events with arbitrary sequences of response heads (with their
// Content-Range and Content-Length), data pieces and completions against a real part file. After
// every event the part file must hold exactly the bytes counted, and nothing may crash whatever the
// server does.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "app/config.h"
#include "app/installer.h"
#include "tests/support/session_events.h"
#include "tests/support/test_platform.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    // One of the offsets that matter to a head, or any other.
    std::int64_t offset(std::int64_t held, std::int64_t total) {
        switch (byte() % 4) {
        case 0: return held;
        case 1: return 0;
        case 2: return total;
        default: return std::int64_t{word()} * 16;
        }
    }
};

platform::Response::Fields coreFieldsOf(Input& input, std::int64_t held, std::int64_t total) {
    switch (input.byte() % 5) {
    case 1: {
        const std::int64_t first = input.offset(held, total);
        return {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + input.word()) + "/" +
                                      std::to_string(input.offset(held, total))}};
    }
    case 2: return {{"Content-Range", "bytes */" + std::to_string(input.offset(held, total))}};
    case 3: return {{"Content-Length", std::to_string(input.offset(held, total))}};
    case 4: {
        std::string text;
        for (std::uint8_t length = input.byte() % 24; length > 0; --length) text += static_cast<char>(input.byte());
        return {{input.byte() % 2 ? "Content-Range" : "Content-Length", text}};
    }
    default: return {};
    }
}

// A head's fields: none, a Content-Range of a 206 or a 416, a Content-Length, or text of any kind,
// with a Content-Encoding, a Content-Type of a page or a Retry-After now and then.
platform::Response::Fields fieldsOf(Input& input, std::int64_t held, std::int64_t total) {
    platform::Response::Fields fields = coreFieldsOf(input, held, total);
    const std::uint8_t extra = input.byte();
    if (extra & 1) fields.emplace_back("Content-Encoding", "gzip");
    if (extra & 2) fields.emplace_back("Content-Type", "text/html");
    if (extra & 4) fields.emplace_back("Retry-After", std::to_string(input.word()));
    return fields;
}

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
    testing_support::SessionEvents events(installer);
    for (int rounds = 0; rounds < 64 && !input.empty() && !installer.finished; ++rounds) {
        // Past every retry delay, a busy server's longest one too.
        platform.main.advance(600);
        if (!installer.handle) continue;
        testing_support::FakeTask task;
        const std::uint8_t kind = input.byte();
        // Mostly the statuses the events tell apart.
        constexpr int answers[] = {200, 206, 416};
        const int status = (kind >> 1) % 4 == 0 ? input.word() % 600 : answers[(kind >> 1) % 4 - 1];
        const platform::Response head{(kind & 1) == 0, status, fieldsOf(input, installer.received, installer.fileTotal)};
        const bool allowed = events.didReceiveResponse(task, head) == platform::ResponseDisposition::allow;
        for (std::uint8_t pieces = input.byte() % 8; allowed && pieces > 0 && task.cancels == 0; --pieces) {
            events.didReceiveData(task, piece, input.word());
            if (installer.received != static_cast<std::int64_t>(std::filesystem::file_size(part))) std::abort();
        }
        events.didCompleteWithError(task, std::nullopt);
        platform.background.drain();
    }
    return 0;
}
