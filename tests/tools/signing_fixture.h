#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_process.h"

namespace tools_test {

// The requirement the installer passes, for a team.
std::string requirementFor(const std::string& team);

// A temporary folder with signing identities made by make-signing-identity under one root (teams
// "TEAMAAAAA1" and "TEAMBBBBB2" in ids/) and one under a root of its own (team "TEAMAAAAA1" in
// foreign/), and a copy of codesign in bin/ that trusts the first root.
class SigningTest : public testing::Test {
protected:
    static constexpr const char* team = "TEAMAAAAA1";
    static constexpr const char* otherTeam = "TEAMBBBBB2";

    SigningTest();

    // Signs with the identity of team in folder ids (or foreign); fails the test when it cannot.
    void sign(const std::filesystem::path& bundle, const std::string& signer = team, const std::string& folder = "ids");
    // Runs the copy of codesign with the installer's command line.
    Outcome verify(const std::filesystem::path& bundle, const std::string& requiredTeam = team);
    // A small bundle with a program, a resource and a link.
    std::filesystem::path makeBundle(const std::filesystem::path& parent);

    testing_support::TempDir dir;
    const std::filesystem::path codesign = dir / "bin" / "codesign";
};

}  // namespace tools_test
