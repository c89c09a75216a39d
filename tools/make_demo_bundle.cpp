// Assembles the demo application bundle OUT/Tavrino.app around the tavrino-demo program that lies
// beside this one: Info.plist (the bundle identifier is local.quorvel.launcher unless --bundle-id
// says otherwise), the program, a filler resource that keeps the release image over
// the installer's smallest size, and a symbolic link.
#include <openssl/rand.h>

#include "tools/info_plist.h"
#include "tools/openssl_support.h"
#include "tools/tool_support.h"

namespace {

using tools::Failure;
namespace fs = tools::fs;

constexpr std::string_view usage =
    "make-demo-bundle --out DIR --version VERSION [--bundle-id ID] [--ignore-quit]";
// 1536 * 1024 is 1572864 bytes, which fits the int that RAND_bytes takes as its length.
constexpr std::size_t fillerLength = 1536 * 1024;

// Random bytes hardly compress, so the filler keeps nearly its full size even inside a compressed
// image.
std::string randomBytes(std::size_t length) {
    std::string bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1)
        throw Failure("no random bytes: " + tools::openssl::lastError());
    return bytes;
}

// The umask can take bits away from a new folder (077 would leave 0700), so the mode is set again
// explicitly. Only the last level is made; the parent has to exist.
void makeFolder(const fs::path& folder) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("make-demo-bundle", usage, [&] {
        const tools::Options options(tools::argumentsOf(argc, argv), {"--out", "--version", "--bundle-id"},
                                     {"--ignore-quit"}, 0);
        const std::string& version = options.required("--version");
        if (version.empty()) throw tools::UsageError("the version is empty");
        const fs::path program = tools::ownExecutable().parent_path() / "tavrino-demo";
        // This is checked before any output is created, so a missing program leaves no half-made
        // bundle behind.
        if (!fs::is_regular_file(program)) throw Failure("the demo program is missing: " + program.string());

        const fs::path out = options.required("--out");
        fs::create_directories(out);
        const fs::path bundle = out / "Tavrino.app";
        // symlink_status does not follow links, so even a dangling link with the bundle's name
        // counts as existing.
        if (fs::exists(fs::symlink_status(bundle))) throw Failure(bundle.string() + " exists already");
        const fs::path contents = bundle / "Contents";
        // Parents stand before their children because makeFolder creates one level at a time.
        for (const fs::path& folder : {bundle, contents, contents / "MacOS", contents / "Resources"})
            makeFolder(folder);

        std::map<std::string, tools::plist::Value> info = {
            {"CFBundleIdentifier", options.value("--bundle-id", "local.quorvel.launcher")},
            {"CFBundleExecutable", std::string("Tavrino")},
            {"CFBundleName", std::string("Tavrino")},
            {"CFBundlePackageType", std::string("APPL")},
            {"CFBundleShortVersionString", version},
        };
        // The key is left out altogether without the flag; it is never written as false.
        if (options.has("--ignore-quit")) info["DemoIgnoresQuit"] = true;
        tools::plist::write(contents / "Info.plist", info);

        fs::copy_file(program, contents / "MacOS" / "Tavrino");
        fs::permissions(contents / "MacOS" / "Tavrino", fs::perms(0755));
        tools::createFile(contents / "Resources" / "filler.bin", randomBytes(fillerLength), fs::perms(0644));
        // The relative target resolves to the Resources folder itself, so the link still holds
        // after the bundle is moved or copied.
        fs::create_symlink(".", contents / "Resources" / "current");
        return 0;
    });
}
