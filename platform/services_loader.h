#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "deferred_http.h"
#include "http.h"
#include "workspace.h"

namespace platform {

// The services module (services_module.h), found beside the running program and loaded on a thread
// of its own once URL loading is first asked for: by then the first window has been built, so the
// loading runs beside its first paint, not before it. URL loading is given at once, through a
// DeferredHttp; the workspace waits for the module. A module that cannot be loaded is a broken
// installation, as a missing library would be: the loader's reason is reported and the process ends.
class ServicesLoader {
public:
    // Destruction waits for a load under way.
    explicit ServicesLoader(std::string caFile);
    ~ServicesLoader();
    ServicesLoader(const ServicesLoader&) = delete;
    ServicesLoader& operator=(const ServicesLoader&) = delete;

    Http& http();
    Workspace& workspace();

private:
    void start();

    const std::string caFile_;
    std::once_flag started_;
    std::unique_ptr<Http> loadedHttp_;
    std::unique_ptr<Workspace> loadedWorkspace_;
    std::shared_future<Http*> loading_;
    std::unique_ptr<DeferredHttp> http_;
};

}  // namespace platform
