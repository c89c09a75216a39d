#include "app/installer.h"

// Creates the transfer queue and gives the log its clock; launch does the rest.
Installer::Installer(platform::Platform& platform)
    : netQueue(platform.makeOperationQueue()), runLog(platform.clock()), platform_(platform) {}

Installer::~Installer() = default;
