/*
 * Exports the table of factories under an unmangled name, for dlsym to find.
 */
#include "services_module.h"

#include "http_curl.h"
#include "workspace_linux.h"

extern "C" __attribute__((visibility("default")))
const platform::ServiceFactories installerServiceFactories{&platform::makeCurlHttp, &platform::makeLinuxWorkspace};
