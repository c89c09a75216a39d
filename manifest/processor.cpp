/*
 * Maps the machine check to a manifest key; non-Arm means x86_64.
 */
#include "manifest/processor.h"

#include "platform/system.h"

bool isAppleSilicon() { return platform::machineIsArm64(); }

std::string processorKey() { return isAppleSilicon() ? "arm64" : "x86_64"; }
