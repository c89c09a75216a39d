#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "deferred_http.h"
#include "http.h"
#include "workspace.h"

namespace platform {

// The services module (services_module.h), found beside the running program and loaded on a thread
// of its own. The first call for URL loading hands `schedule` what begins the load, for it to run
// when the program can spare the time (after the first paint of its window); the load begins
// sooner when something must wait for it. URL loading is given at once, through a DeferredHttp; the
// workspace waits for the module. A module that cannot be loaded is a broken installation, as a
// missing library would be: the loader's reason is reported and the process ends.
class ServicesLoader {
public:
    using Schedule = std::function<void(std::function<void()> begin)>;
    ServicesLoader(std::string caFile, Schedule schedule);
    // Waits for a load under way.
    ~ServicesLoader();
    ServicesLoader(const ServicesLoader&) = delete;
    ServicesLoader& operator=(const ServicesLoader&) = delete;

    Http& http();
    Workspace& workspace();

private:
    void begin();

    const std::string caFile_;
    const Schedule schedule_;
    std::once_flag asked_;
    std::once_flag begun_;
    std::unique_ptr<Http> loadedHttp_;
    std::unique_ptr<Workspace> loadedWorkspace_;
    std::promise<Http*> loaded_;
    const std::shared_future<Http*> loading_;
    std::thread loader_;
    std::unique_ptr<DeferredHttp> http_;
};

}  // namespace platform
