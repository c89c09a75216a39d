#pragma once

#include <string>

#include "platform/files.h"

// The sentence for a name in the working directory that the download needs (the part file's, the
// image's) where something else is mounted: the mount is never entered or removed, and every later
// run would meet it too, so the sentence says what is in the way and what clears it. Names the item
// and its folder by their last path components.
std::string mountedInTheWay(const platform::Path& name);
