#pragma once

// Linux's table of mounts as text. Linux only; the stages never include this.
#include <string_view>
#include <vector>

#include "platform/mounts.h"

namespace platform::mounts {

// The mounts in text of the form of /proc/self/mountinfo, in its order. Lines that are not of that
// form are left out.
std::vector<Mount> parseMountInfo(std::string_view text);

}  // namespace platform::mounts
