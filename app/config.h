#pragma once

#include <memory>
#include <string>

class Installer;

// Set by the entry point, in this order, before anything else runs; nothing changes them afterwards.
extern std::string teamID;
extern std::string appName;
extern std::string appBundleID;
extern std::string baseURL;

// The rest of the build settings: the support address of the failure line, the folder of the
// system tools and the system Applications folder.
extern std::string supportEmail;
extern std::string toolDir;
extern std::string systemApplications;

// The working directory, inside the user's Application Support folder.
inline constexpr const char* workDirectory = "Quorvel/installer";

// The one Installer, kept for the life of the process.
extern std::unique_ptr<Installer> installer;
