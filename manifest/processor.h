#pragma once

// True on a machine with a 64-bit Arm processor, whatever processor this program was built for.
bool isAppleSilicon();
