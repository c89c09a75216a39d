#pragma once

#include <string>
#include <vector>

#include "platform/files.h"

// How the installer attaches a disk image, finds the bundle on it and has its signature checked:
// the command lines of hdiutil and codesign and the rule for the bundle at the top of the volume.
// The release checker in tools/ uses the same ones, so it judges a release as the installer does.

// hdiutil's arguments that attach image read-only on mountPoint, neither shown nor opened.
std::vector<std::string> attachArguments(const platform::Path& image, const platform::Path& mountPoint);
// hdiutil's arguments that detach the volume on mountPoint, also while something still uses it.
std::vector<std::string> detachArguments(const platform::Path& mountPoint);

// The code-signing requirement for a bundle of team: the platform's signing chain with team as the
// leaf certificate's organisational unit.
std::string signingRequirement(const std::string& team);
// codesign's arguments that check bundle, with everything nested in it, against the requirement
// for team.
std::vector<std::string> verifyArguments(const std::string& team, const platform::Path& bundle);

// True when the bundle at the top of a mounted volume is a real folder. A link there could point
// anywhere, the installed copy itself included, so it never counts.
bool isBundleFolder(const platform::Path& bundle);
