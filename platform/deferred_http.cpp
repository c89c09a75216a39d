/*
 * Passes URL loading on to an implementation that arrives through a shared future. Both session
 * classes wrap a Forwarder, which calls the real session directly or keeps the call for a thread
 * that waits on the future. Shared borrows the implementation's shared session, while
 * DeferredSession has an ephemeral session made when its target is resolved and owns it.
 */
#include "deferred_http.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Calls on a target that exists once the implementation does: made at once when it does, else kept
// and made, in order, by a thread that waits for it.
template <class Target>
class Forwarder {
public:
    using Resolve = std::function<Target&(Http&)>;
    Forwarder(std::shared_future<Http*> http, std::function<void()> needed, Resolve resolve)
        : http_(std::move(http)), needed_(std::move(needed)), resolve_(std::move(resolve)) {}
    ~Forwarder() {
        if (!waiter_.joinable()) return;
        // This must come before the join: the thread blocks on the future, and without the request
        // for the implementation the join might never return.
        needed_();
        waiter_.join();
    }
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    void call(std::function<void(Target&)> call) {
        std::lock_guard lock(mutex_);
        if (!target_ && http_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            target_ = &resolve_(*http_.get());
        }
        if (target_) {
            call(*target_);
            return;
        }
        kept_.push_back(std::move(call));
        // The first kept call starts the thread and later ones only join the list, so three early
        // requests share one thread.
        if (!waiter_.joinable()) waiter_ = std::thread([this] { handOver(); });
    }

private:
    void handOver() {
        // The wait happens before the lock is taken, so callers can go on adding calls meanwhile.
        Http& http = *http_.get();
        std::lock_guard lock(mutex_);
        target_ = &resolve_(http);
        for (auto& kept : kept_) kept(*target_);
        kept_.clear();
    }

    const std::shared_future<Http*> http_;
    const std::function<void()> needed_;
    const Resolve resolve_;
    std::mutex mutex_;
    Target* target_ = nullptr;
    std::vector<std::function<void(Target&)>> kept_;
    std::thread waiter_;
};

class DeferredSession final : public Session {
public:
    // The configuration is copied, but the delegate and its queue are held by reference and must
    // still exist when the session is made.
    DeferredSession(std::shared_future<Http*> http, std::function<void()> needed,
                    const SessionConfiguration& configuration, DataDelegate& delegate, OperationQueue& delegateQueue)
        : forwarder_(std::move(http), std::move(needed),
                     [this, configuration, &delegate, &delegateQueue](Http& loaded) -> Session& {
              session_ = loaded.makeEphemeralSession(configuration, delegate, delegateQueue);
              return *session_;
          }) {}

    void dataTask(const Request& request) override {
        // The request is copied because the call may run after dataTask has returned.
        forwarder_.call([request](Session& session) { session.dataTask(request); });
    }
    void invalidateAndCancel() override {
        forwarder_.call([](Session& session) { session.invalidateAndCancel(); });
    }

private:
    // The forwarder's thread is joined before the session it made is destroyed.
    std::unique_ptr<Session> session_;
    Forwarder<Session> forwarder_;
};

}  // namespace

class DeferredHttp::Shared final : public SharedSession {
public:
    Shared(std::shared_future<Http*> http, std::function<void()> needed)
        : forwarder_(std::move(http), std::move(needed),
                     [](Http& loaded) -> SharedSession& { return loaded.sharedSession(); }) {}

    void dataTask(const Request& request, CompletionHandler completion) override {
        // The lambda is mutable so that the completion can be moved out, which works because the
        // forwarder runs a call no more than once.
        forwarder_.call([request, completion = std::move(completion)](SharedSession& session) mutable {
            session.dataTask(request, std::move(completion));
        });
    }

private:
    Forwarder<SharedSession> forwarder_;
};

// shared_ is declared last and is built from the members, as the parameters have been moved from
// by then.
DeferredHttp::DeferredHttp(std::shared_future<Http*> http, std::function<void()> needed)
    : http_(std::move(http)), needed_(std::move(needed)), shared_(std::make_unique<Shared>(http_, needed_)) {}

DeferredHttp::~DeferredHttp() = default;

SharedSession& DeferredHttp::sharedSession() { return *shared_; }

std::unique_ptr<Session> DeferredHttp::makeEphemeralSession(const SessionConfiguration& configuration,
                                                            DataDelegate& delegate, OperationQueue& delegateQueue) {
    // The session gets its own copies of the future and of needed_, so it does not refer back to
    // this object.
    return std::make_unique<DeferredSession>(http_, needed_, configuration, delegate, delegateQueue);
}

}  // namespace platform
