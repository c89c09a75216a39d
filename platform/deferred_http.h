#pragma once

#include <functional>
#include <future>
#include <memory>

#include "http.h"

namespace platform {

// URL loading whose implementation is still to come: requests and cancellations made before it is
// there are kept, in order, and handed to it from a thread that waits for it; from then on they go
// to it directly. Sessions and tasks behave as the implementation's own. Destroying the object or
// one of its sessions while calls are kept calls `needed` (which must see that the implementation
// comes) and waits for it.
class DeferredHttp final : public Http {
public:
    DeferredHttp(std::shared_future<Http*> http, std::function<void()> needed);
    ~DeferredHttp() override;

    SharedSession& sharedSession() override;
    std::unique_ptr<Session> makeEphemeralSession(const SessionConfiguration& configuration, DataDelegate& delegate,
                                                  OperationQueue& delegateQueue) override;

private:
    class Shared;
    std::shared_future<Http*> http_;
    std::function<void()> needed_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace platform
