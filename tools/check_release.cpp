// Checks a published release as the installer sees it, over the network: the manifest with the
// installer's own acceptance rules, and each image it names as the installer downloads, resumes,
// verifies, mounts and checks it. One line a step, "ok", "warning" or "error" first, and a closing
// count; the exit status is 0 only when nothing was an error.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "platform/http_curl.h"
#include "platform/temporary_folder.h"
#include "platform/url.h"
#include "tools/check_release_image.h"
#include "tools/check_release_interruption.h"
#include "tools/check_release_manifest.h"
#include "tools/tool_support.h"

namespace {

using tools::UsageError;

constexpr std::string_view usage =
    "check-release https://HOST/downloads/ [--ca-file PEM] [--tools DIR --team TEAMID] [--deadline SECONDS]";

// Half an hour for each image request: a 2 GB image over a link of 10 Mbit/s takes 27 minutes.
constexpr double defaultImageDeadline = 1800;

// The accepted builds grouped by the image they name, so that each image is fetched once.
std::vector<std::vector<check_release::Build>> byImage(const std::vector<check_release::Build>& builds) {
    std::vector<std::vector<check_release::Build>> groups;
    std::map<std::string, std::size_t> indexOf;
    for (const auto& build : builds) {
        const auto [found, added] = indexOf.emplace(build.entry.fileName, groups.size());
        if (added) groups.emplace_back();
        groups[found->second].push_back(build);
    }
    return groups;
}

// Seconds for each image request: a whole number of at least 1.
double imageDeadline(const tools::Options& options) {
    if (!options.has("--deadline")) return defaultImageDeadline;
    const std::string& text = options.required("--deadline");
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), digit) || std::stol(text) < 1)
        throw UsageError("--deadline takes a whole number of seconds, 1 or more");
    return static_cast<double>(std::stol(text));
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("check-release", usage, [&] {
        // Before any other thread, so that every thread leaves the signals to it.
        check_release::Interruption interruption;
        const tools::Options options(tools::argumentsOf(argc, argv), {"--ca-file", "--tools", "--team", "--deadline"},
                                     {}, 1);
        std::string directory = options.positional().front();
        if (!directory.ends_with('/')) directory += '/';
        if (!platform::isAbsoluteURL(directory) || platform::urlScheme(directory) != "https")
            throw UsageError("the download directory must be an https URL: the installer loads nothing else");
        if (options.has("--tools") != options.has("--team")) throw UsageError("--tools and --team go together");
        std::optional<check_release::BundleCheck> bundle;
        if (options.has("--tools")) {
            bundle = check_release::BundleCheck{options.required("--tools"), options.required("--team")};
            if (!tools::isTeamIdentifier(bundle->team))
                throw UsageError("a team identifier is exactly 10 of A-Z and 0-9");
        }
        const std::string caFile = options.value("--ca-file", "");
        if (!caFile.empty()) tools::readFile(caFile);
        const double deadline = imageDeadline(options);

        const platform::TemporaryFolder work("check-release");
        const auto http = platform::makeCurlHttp(caFile);
        check_release::Report report(std::cout);
        const auto interrupted = [&] {
            std::cerr << "check-release: interrupted\n";
            return 128 + interruption.signal();
        };

        const auto manifest = check_release::manifestReply(*http, directory, interruption);
        if (!manifest) return interrupted();
        const auto builds = check_release::checkManifest(*manifest, report);
        const check_release::ImageCheck check{*http, interruption, report, directory, work.path(), bundle, deadline};
        for (const auto& group : byImage(builds))
            if (!check_release::checkImage(check, group)) return interrupted();
        return report.finish() ? 0 : 1;
    });
}
