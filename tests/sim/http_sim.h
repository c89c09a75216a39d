#pragma once

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/http.h"
#include "tests/sim/machine.h"
#include "tests/sim/server.h"

namespace sim {

// What the world learns of one process's traffic, for its invariants and its counts.
struct Traffic {
    std::function<void(const platform::Request&, const Reply&)> requested;
    // Image bytes the delegate was handed, once its call has returned.
    std::function<void(const Reply::Piece&)> delivered;
};

// URL loading over the simulated server, with the contract of platform/http.h: a shared session
// whose completions run on threads of their own, and delegate sessions whose transfers run as
// operations of their delegate queue, each with its events in order. Time limits are the smaller
// of the request's and the session's; a request that waits longer than its idle limit for a byte
// ends as timed out.
class SimHttp final : public platform::Http {
public:
    // With secret, requests go through a proxy whose address holds a password, and the replies come
    // through redirects whose addresses hold it too.
    SimHttp(Scheduler& scheduler, ProcessState& process, Server& server, Traffic traffic, std::string secret);
    ~SimHttp() override;

    platform::SharedSession& sharedSession() override;
    std::unique_ptr<platform::Session> makeEphemeralSession(const platform::SessionConfiguration& configuration,
                                                            platform::DataDelegate& delegate,
                                                            platform::OperationQueue& delegateQueue) override;
    std::optional<std::string> proxyFor(const std::string& url) override;

    struct Shared;

private:
    std::unique_ptr<Shared> shared_;
};

}  // namespace sim
