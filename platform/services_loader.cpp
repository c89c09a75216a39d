#include "services_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "services_module.h"

namespace platform {
namespace {

[[noreturn]] void brokenInstallation(const std::string& what) {
    std::fprintf(stderr, "install-tavrino: %s\n", what.c_str());
    std::_Exit(EXIT_FAILURE);
}

// The module is never unloaded: the services it makes live as long as the process.
const ServiceFactories& loadModule() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) brokenInstallation("cannot find the running program: " + error.message());
    const std::string path = (program.parent_path() / servicesModuleName).string();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) brokenInstallation(::dlerror());
    const void* factories = ::dlsym(module, serviceFactoriesSymbol);
    if (!factories) brokenInstallation(path + ": the module has no service factories");
    return *static_cast<const ServiceFactories*>(factories);
}

}  // namespace

ServicesLoader::ServicesLoader(std::string caFile) : caFile_(std::move(caFile)) {}

ServicesLoader::~ServicesLoader() {
    http_.reset();
    if (loading_.valid()) loading_.wait();
}

Http& ServicesLoader::http() {
    start();
    return *http_;
}

Workspace& ServicesLoader::workspace() {
    start();
    loading_.wait();
    return *loadedWorkspace_;
}

void ServicesLoader::start() {
    std::call_once(started_, [this] {
        loading_ = std::async(std::launch::async, [this] {
                       const ServiceFactories& factories = loadModule();
                       loadedHttp_ = factories.makeHttp(caFile_);
                       loadedWorkspace_ = factories.makeWorkspace();
                       return loadedHttp_.get();
                   }).share();
        http_ = std::make_unique<DeferredHttp>(loading_);
    });
}

}  // namespace platform
