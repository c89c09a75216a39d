#pragma once

#include <string>

// True on a machine with a 64-bit Arm processor, whatever processor this program was built for.
bool isAppleSilicon();

// The manifest's key for this machine's processor: "arm64" or "x86_64".
std::string processorKey();
