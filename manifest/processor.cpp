#include "manifest/processor.h"

#include "platform/system.h"

bool isAppleSilicon() { return platform::machineIsArm64(); }
