// `installer-bench make-bundle --out DIR`: a large application bundle, DIR/Tavrino.app, for the
// install-stage benchmark. 5,000 files, about 300 MB, in nested folders: a 60 MB program, eight
// 20 MB frameworks (each with the usual Versions/Current links) and 4,990 small resources of 1 to
// 32 KiB. Programs are made of a small set of frequent 4-byte words with random ones between, and
// resources of words from a small vocabulary, so that they compress about as real ones do instead
// of being all random (which no compressor shrinks) or all alike. The content depends only on
// each file's path, so every run makes the same bundle.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/commands.h"
#include "platform/descriptor_posix.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr int frameworks = 8;
constexpr std::size_t programBytes = 60'000'000;
constexpr std::size_t frameworkBytes = 20'000'000;
constexpr int folders = 32;
constexpr int subfolders = 8;
// With Info.plist, the program and the eight frameworks, 5,000 files.
constexpr int resources = 5000 - 2 - frameworks;

// splitmix64: fast, and seeded from the file's path.
class Random {
public:
    explicit Random(const std::string& seed) : state_(std::hash<std::string>()(seed)) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

std::string programBody(Random& random, std::size_t length) {
    std::vector<std::uint32_t> common(512);
    for (auto& word : common) word = static_cast<std::uint32_t>(random.next());
    std::string bytes(length, '\0');
    for (std::size_t at = 0; at + 4 <= length; at += 4) {
        const std::uint64_t draw = random.next();
        const auto word =
            (draw & 3) != 0 ? common[(draw >> 8) % common.size()] : static_cast<std::uint32_t>(draw >> 32);
        std::memcpy(bytes.data() + at, &word, 4);
    }
    return bytes;
}

std::string resourceBody(Random& random, std::size_t length) {
    static const std::vector<std::string> vocabulary = [] {
        Random words("vocabulary");
        std::vector<std::string> list(2000);
        for (auto& word : list)
            for (std::size_t letters = 2 + words.next() % 9; letters-- > 0;)
                word += static_cast<char>('a' + words.next() % 26);
        return list;
    }();
    std::string text;
    text.reserve(length + 16);
    while (text.size() < length) {
        const std::uint64_t draw = random.next();
        text += vocabulary[draw % vocabulary.size()];
        text += (draw >> 40) % 12 == 0 ? '\n' : ' ';
    }
    text.resize(length);
    return text;
}

void writeNew(const fs::path& file, const std::string& bytes, mode_t mode) {
    platform::posix::Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) throw std::runtime_error("cannot create " + file.string());
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t put = ::write(out.get(), bytes.data() + written, bytes.size() - written);
        if (put <= 0) throw std::runtime_error("cannot write " + file.string());
        written += static_cast<std::size_t>(put);
    }
    if (::close(out.release()) != 0) throw std::runtime_error("cannot finish " + file.string());
}

}  // namespace

int makeBundleCommand(const Options& options) {
    const fs::path bundle = fs::path(option(options, "out")) / "Tavrino.app";
    if (fs::exists(fs::symlink_status(bundle))) throw std::runtime_error(bundle.string() + " exists already");
    const fs::path contents = bundle / "Contents";
    fs::create_directories(contents / "MacOS");
    writeNew(contents / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleExecutable</key>\n\t<string>Tavrino</string>\n"
             "\t<key>CFBundleIdentifier</key>\n\t<string>local.quorvel.launcher</string>\n"
             "\t<key>CFBundleShortVersionString</key>\n\t<string>bench</string>\n</dict>\n</plist>\n",
             0644);
    Random program("Contents/MacOS/Tavrino");
    writeNew(contents / "MacOS" / "Tavrino", programBody(program, programBytes), 0755);

    for (int index = 0; index < frameworks; ++index) {
        const std::string name = "Part" + std::to_string(index);
        const fs::path framework = contents / "Frameworks" / (name + ".framework");
        fs::create_directories(framework / "Versions" / "A");
        Random random(name);
        writeNew(framework / "Versions" / "A" / name, programBody(random, frameworkBytes), 0755);
        fs::create_symlink("A", framework / "Versions" / "Current");
        fs::create_symlink("Versions/Current/" + name, framework / name);
    }

    for (int index = 0; index < resources; ++index) {
        const fs::path folder = contents / "Resources" / ("group" + std::to_string(index % folders)) /
                                ("set" + std::to_string(index / folders % subfolders));
        fs::create_directories(folder);
        const fs::path file = folder / ("item" + std::to_string(index) + ".txt");
        Random random(file.lexically_relative(bundle).string());
        writeNew(file, resourceBody(random, 1024 + random.next() % (31 * 1024)), 0644);
    }
    std::printf("%s\n", bundle.c_str());
    return 0;
}

}  // namespace bench
