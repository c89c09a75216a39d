/*
 * Storage for the shared settings; the strings stay empty until main assigns them.
 */
#include "app/config.h"

#include "app/installer.h"

std::string teamID;
std::string appName;
std::string appBundleID;
std::string baseURL;
std::string supportEmail;
std::string toolDir;
std::string systemApplications;
std::unique_ptr<Installer> installer;
