// Stand-in for the code signature checker: verifies a bundle signed by sign-bundle against the
// trusted root in codesign-root.pem beside this program, for the team the requirement names.
#include "tools/bundle_seal.h"
#include "tools/tool_support.h"

namespace {

constexpr std::string_view usage = "codesign --verify --deep --strict -R REQUIREMENT BUNDLE";

// The requirement the installer passes, up to the quote that opens the team identifier.
constexpr std::string_view requirementStart =
    "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"";

// The team the requirement names; throws UsageError for any other requirement.
std::string teamOf(std::string_view requirement) {
    if (requirement.substr(0, requirementStart.size()) != requirementStart || requirement.back() != '"')
        throw tools::UsageError("unsupported requirement");
    const std::string_view team =
        requirement.substr(requirementStart.size(), requirement.size() - requirementStart.size() - 1);
    if (!tools::isTeamIdentifier(team)) throw tools::UsageError("the requirement names no team identifier");
    return std::string(team);
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("codesign", usage, [&] {
        const auto arguments = tools::argumentsOf(argc, argv);
        if (arguments.size() != 6 || arguments[0] != "--verify" || arguments[1] != "--deep" ||
            arguments[2] != "--strict" || arguments[3] != "-R")
            throw tools::UsageError("unsupported command line");
        const std::string team = teamOf(arguments[4]);
        const tools::fs::path root = tools::ownExecutable().parent_path() / "codesign-root.pem";
        tools::seal::verify(arguments[5], root, team);
        return 0;
    });
}
