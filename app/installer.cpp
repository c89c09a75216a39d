#include "app/installer.h"

Installer::Installer(platform::Platform& platform)
    : netQueue(platform.makeOperationQueue()), platform_(platform) {}

Installer::~Installer() = default;
