#include "download/mounted_name.h"

// A mount made by hand does not outlive a restart.
std::string mountedInTheWay(const platform::Path& name) {
    return "Something else is mounted at " + name.filename().string() + " in the folder " +
           name.parent_path().filename().string() + ". Restart your computer, then open the installer again.";
}
