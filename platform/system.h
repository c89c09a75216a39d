#pragma once

namespace platform {

// True on a machine with a 64-bit Arm processor (the machine, not this build of the program).
bool machineIsArm64();

int processIdentifier();

// True while a process with this identifier exists (also one of another user).
bool isProcessRunning(int processIdentifier);

}  // namespace platform
