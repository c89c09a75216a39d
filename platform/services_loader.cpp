/*
 * Loads the services module once, on its own thread, and hands out what its factories make. The
 * scheduled call, DeferredHttp and workspace() can each ask for the load through begin(), and the
 * first to do so starts the thread. The future announces the result to those who wait.
 */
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

// Ends the process without running static destructors or exit handlers, since other threads may
// still be using what those would tear down.
[[noreturn]] void brokenInstallation(const std::string& what) {
    std::fprintf(stderr, "install-tavrino: %s\n", what.c_str());
    std::_Exit(EXIT_FAILURE);
}

// The module is never unloaded: the services it makes live as long as the process.
const ServiceFactories& loadModule() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) brokenInstallation("cannot find the running program: " + error.message());
    const std::string path = (program.parent_path() / INSTALLER_SERVICES_MODULE).string();
    // RTLD_NOW makes an unresolved function fail here, where it is reported, and not at its first
    // call.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) brokenInstallation(::dlerror());
    const void* factories = ::dlsym(module, serviceFactoriesSymbol);
    if (!factories) brokenInstallation(path + ": the module has no service factories");
    return *static_cast<const ServiceFactories*>(factories);
}

}  // namespace

// loading_ is taken from loaded_, so loaded_ must stay declared before it.
ServicesLoader::ServicesLoader(std::string caFile, Schedule schedule)
    : caFile_(std::move(caFile)), schedule_(std::move(schedule)), loading_(loaded_.get_future().share()) {}

ServicesLoader::~ServicesLoader() {
    http_.reset();
    if (loader_.joinable()) loader_.join();
}

Http& ServicesLoader::http() {
    std::call_once(asked_, [this] {
        http_ = std::make_unique<DeferredHttp>(loading_, [this] { begin(); });
        schedule_([this] { begin(); });
    });
    return *http_;
}

Workspace& ServicesLoader::workspace() {
    begin();
    loading_.wait();
    return *loadedWorkspace_;
}

void ServicesLoader::begin() {
    std::call_once(begun_, [this] {
        loader_ = std::thread([this] {
            const ServiceFactories& factories = loadModule();
            loadedHttp_ = factories.makeHttp(caFile_);
            loadedWorkspace_ = factories.makeWorkspace();
            // Set last: workspace() reads loadedWorkspace_ without a lock once the future is
            // ready.
            loaded_.set_value(loadedHttp_.get());
        });
    });
}

}  // namespace platform
