// Publishes a release into a download folder: the bundle's disk image (tools/squashfs_image.h) and
// latest.json naming it for both processors. The manifest is put through the installer's own
// acceptance first, so a release the installer would refuse is never published.
#include <iostream>

#include <nlohmann/json.hpp>

#include "manifest/acceptance.h"
#include "platform/temporary_folder.h"
#include "tools/squashfs_image.h"
#include "tools/tool_support.h"

namespace {

using tools::Failure;
namespace fs = tools::fs;

constexpr std::string_view usage =
    "publish-release --bundle NAME.app --out DOWNLOADDIR --version VERSION [--name-prefix PREFIX]";

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("publish-release", usage, [&] {
        const tools::Options options(tools::argumentsOf(argc, argv),
                                     {"--bundle", "--out", "--version", "--name-prefix"}, {}, 0);
        fs::path bundle = fs::path(options.required("--bundle")).lexically_normal();
        if (!bundle.has_filename()) bundle = bundle.parent_path();
        const fs::path out = options.required("--out");
        const std::string& version = options.required("--version");
        const std::string name = options.value("--name-prefix", "Tavrino-") + version + ".dmg";
        const std::string bundleName = bundle.filename().string();
        if (bundleName.size() <= 4 || !bundleName.ends_with(".app"))
            throw Failure(bundle.string() + " is not a bundle folder NAME.app");
        fs::create_directories(out);

        // Made beside its final name, so that it takes that name in one rename; hidden until then.
        const platform::TemporaryFolder staging("." + name, out);
        const fs::path image = staging / name;
        tools::image::make(bundle, image);
        const auto size = static_cast<std::int64_t>(fs::file_size(image));
        const nlohmann::json entry = {{"name", name}, {"size", size}, {"sha256", tools::sha256HexOfFile(image)}};
        const nlohmann::json manifest = {{"version", version}, {"files", {{"arm64", entry}, {"x86_64", entry}}}};
        const std::string body = manifest.dump(2) + "\n";

        for (const std::string processor : {"arm64", "x86_64"})
            if (!acceptManifest(platform::Response{true, 200}, body, processor))
                throw Failure("the installer would refuse this release for " + processor + ", so nothing was published: " +
                              "image \"" + name + "\" of " + std::to_string(size) +
                              " bytes (the installer takes only a name ending in \".dmg\" without \"/\", and an image "
                              "of more than 1,000,000 bytes)");

        fs::rename(image, out / name);
        tools::replaceFile(out / "latest.json", body, fs::perms(0644));
        std::cout << (out / name).string() << '\n' << (out / "latest.json").string() << '\n';
        return 0;
    });
}
