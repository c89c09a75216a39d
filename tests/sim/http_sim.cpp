/*
 * Plays HTTP transfers against a simulated server in the scheduler's time, on behalf of one
 * simulated process. Both kinds of session lead to runTransfer, which asks the server for a
 * complete reply at once and then acts out its delays, head and pieces through callbacks, with
 * await ending it early on a limit or a cancel. The shared session gathers the body and completes
 * once; an ephemeral session runs tasks on the caller's queue and hands each piece to a delegate.
 * Cancelling only sets a flag and wakes the thread, so the transfer itself reports the end. The
 * scheduler, process and server are held by reference and must outlive the sessions.
 */
#include "tests/sim/http_sim.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace sim {
namespace {

constexpr const char* cancelledError = "cancelled";

// Uses the stream's default format, so 30.0 reads "30 s" and 0.5 reads "0.5 s".
std::string seconds(double value) {
    std::ostringstream text;
    text << value << " s";
    return text.str();
}

struct Limits {
    // The idle limit starts anew with each wait, while the deadline counts from the start of the
    // transfer.
    double idle;
    double deadline;
    // A negative value sets no limit; 0 allows only an empty body.
    std::int64_t maxBody = -1;
    double head = 604800;
};

// A transfer's end as its caller sees it while it runs.
struct Flow {
    bool cancelled = false;
    // Set while a session's task runs, so that cancel can wake it out of a wait; null before that.
    Thread* thread = nullptr;
};

// Waits `silence` seconds for the next byte, or less when cancelled or when a limit ends the
// transfer first; the error that ended it, if one did.
std::optional<std::string> await(Scheduler& scheduler, Flow& flow, double silence, const Limits& limits, double started,
                                 bool progressing) {
    // Bytes that trickle in count as progress, so only the deadline can then end the wait early.
    const double idleEnd = progressing ? Scheduler::never : scheduler.now() + limits.idle;
    const double deadlineEnd = started + limits.deadline;
    // The earliest end wins. With idle 60, deadline 100, start 0, now 50 and silence 70, the ends
    // are 120, 110 and 100, so the wait stops at 100 with the deadline's error.
    const double until = std::min({scheduler.now() + silence, idleEnd, deadlineEnd});
    while (!flow.cancelled && scheduler.now() < until) scheduler.block(until);
    // Comes before the limits, so a cancel is reported as such even when a limit has passed as
    // well.
    if (flow.cancelled) return cancelledError;
    // A silence of 0 is not timed out by the deadline: what is already there is still delivered.
    if (scheduler.now() >= deadlineEnd && silence > 0 && until == deadlineEnd)
        return "timed out: not complete within " + seconds(limits.deadline);
    // A byte due exactly at the idle limit comes too late: silence 60 with idle 60 is a timeout.
    if (scheduler.now() >= idleEnd && until == idleEnd) return "timed out: nothing received for " + seconds(limits.idle);
    return std::nullopt;
}

// Runs one request on the calling thread. onHead returns false to cancel; onData is called with
// each piece. Nothing when the transfer ran to its end, else its error.
std::optional<std::string> runTransfer(Scheduler& scheduler, Server& server, const Traffic& traffic,
                                       const std::string& secret, const platform::Request& request,
                                       const Limits& limits, Flow& flow,
                                       const std::function<bool(const platform::Response&)>& onHead,
                                       const std::function<bool(const Reply::Piece&)>& onData) {
    // A task cancelled while still queued ends here, before the server sees a request.
    if (flow.cancelled) return cancelledError;
    const double started = scheduler.now();
    const Reply reply = server.answer(request, started);
    if (traffic.requested) traffic.requested(request, reply);
    // A head that would be whole only after the head's limit ends the request at that limit.
    if (reply.headDelay > limits.head) {
        // The idle limit and the deadline still apply in this wait. With a head limit of 30, a
        // head due at 40 and idle 10, a silent server fails at 10 and a trickling one at 30.
        if (auto error = await(scheduler, flow, limits.head, limits, started, reply.headTrickles)) return error;
        return "timed out: no whole reply head within " + seconds(limits.head);
    }
    if (auto error = await(scheduler, flow, reply.headDelay, limits, started, reply.headTrickles)) return error;
    // Tested after the wait, so a failed connection takes its time too.
    if (reply.connectError) return reply.connectError;
    platform::Response head = reply.head;
    head.url = request.url;
    if (!secret.empty()) {
        // The part after the last slash; a URL without one is used whole, since npos + 1 is 0.
        const std::string name = request.url.substr(request.url.rfind('/') + 1);
        head.redirects = {"https://cdn.quorvel.example/signed/" + name + "?signature=" + secret + "#" + secret,
                          "https://ada:" + secret + "@mirror.quorvel.example/" + name};
        // The reply looks redirected: its final URL is the last redirect, which carries the secret
        // in its user part.
        head.url = head.redirects.back();
    }
    if (!onHead(head)) return cancelledError;
    // The callback may have cancelled the task and still returned true, so the flag is read again.
    if (flow.cancelled) return cancelledError;
    std::int64_t body = 0;
    for (const Reply::Piece& piece : reply.pieces) {
        if (auto error = await(scheduler, flow, piece.delay, limits, started, false)) return error;
        body += static_cast<std::int64_t>(piece.length);
        // Checked before onData, so the piece that goes over the limit is not handed on. With a
        // limit of 100, pieces of 60 and 40 pass, while 60 and 41 end at the second.
        if (limits.maxBody >= 0 && body > limits.maxBody) return "the body is longer than " + std::to_string(limits.maxBody) + " bytes";
        // The answer is kept until traffic has been told, because the piece was delivered even if
        // the callback cancelled.
        const bool kept = onData(piece);
        if (piece.imageOffset >= 0 && traffic.delivered) traffic.delivered(piece);
        if (!kept || flow.cancelled) return cancelledError;
    }
    // The server may stay silent after the last byte, and the limits can still fail a transfer
    // whose body is complete.
    if (auto error = await(scheduler, flow, reply.silenceAtEnd, limits, started, false)) return error;
    return reply.endError;
}

}  // namespace

struct SimHttp::Shared final : platform::SharedSession {
    Shared(Scheduler& s, ProcessState& p, Server& v, Traffic t, std::string k)
        : scheduler(s), process(p), server(v), traffic(std::move(t)), secret(std::move(k)) {}

    void dataTask(const platform::Request& request, platform::CompletionHandler completion) override {
        // A dead process starts nothing, and its completion is not called.
        if (!process.alive) return;
        // Each request runs on a thread of its own. It captures this, so the session must live
        // until the transfer is over.
        scheduler.start(process.pid, "shared-session", [this, request, completion = std::move(completion)] {
            Flow flow;
            std::optional<platform::Response> head;
            std::string body;
            const Limits limits{request.timeoutInterval, request.deadline, request.maxBodyBytes, request.headDeadline};
            std::optional<std::string> error = runTransfer(
                scheduler, server, traffic, secret, request, limits, flow,
                [&](const platform::Response& response) {
                    // Kept even if the body fails later, so the completion can get a head together
                    // with an error.
                    head = response;
                    return true;
                },
                [&](const Reply::Piece& piece) {
                    body.append(piece.data(), piece.length);
                    return true;
                });
            std::optional<std::string> complete;
            // A partial body is dropped: the completion gets either a body or an error.
            if (!error) complete = std::move(body);
            completion(std::move(complete), head, std::move(error));
        });
    }

    Scheduler& scheduler;
    ProcessState& process;
    Server& server;
    Traffic traffic;
    const std::string secret;
};

namespace {

class SimTask final : public platform::DataTask {
public:
    SimTask(Scheduler& scheduler, platform::Request asked) : scheduler_(scheduler), request(std::move(asked)) {}
    void cancel() override {
        // The flag is set before the wake, so the woken thread finds it. Without a thread the flag
        // alone is enough, as runTransfer reads it first.
        flow.cancelled = true;
        if (flow.thread) scheduler_.wake(*flow.thread);
    }

    Scheduler& scheduler_;
    const platform::Request request;
    Flow flow;
};

// What the queued operations share with the session; it outlives the session while an operation
// is queued.
struct SessionState {
    SessionState(Scheduler& s, Server& v, Traffic t, std::string k, platform::DataDelegate& d, Limits l)
        : scheduler(s), server(v), traffic(std::move(t)), secret(std::move(k)), delegate(d), limits(l) {}

    Scheduler& scheduler;
    Server& server;
    Traffic traffic;
    const std::string secret;
    platform::DataDelegate& delegate;
    Limits limits;
    // Turns new tasks away, while those already queued still report to the delegate.
    bool invalidated = false;
    // Set when the session is destroyed: from then on, a queued operation must not touch the
    // delegate, which may be gone.
    bool detached = false;
    std::list<std::shared_ptr<SimTask>> outstanding;
    // A list, because the queue may run several operations at once on different threads.
    std::vector<Thread*> runningOn;
    Thread* waiter = nullptr;

    void cancelAll() {
        // Tasks stay in the list here; each one is taken out by its own run.
        for (const auto& task : outstanding) task->cancel();
    }

    void run(const std::shared_ptr<SimTask>& task) {
        if (detached) {
            outstanding.remove(task);
            return;
        }
        Thread* self = scheduler.current();
        runningOn.push_back(self);
        task->flow.thread = self;
        // Does its work on every way out of run, after the completion callback has returned, so a
        // waiting destructor does not go on while the delegate is in use.
        struct Leave {
            SessionState& state;
            const std::shared_ptr<SimTask>& task;
            Thread* self;
            ~Leave() {
                state.outstanding.remove(task);
                std::erase(state.runningOn, self);
                if (state.waiter) state.scheduler.wake(*state.waiter);
            }
        } leave{*this, task, self};
        // The stricter of the request's and the session's limits holds: 60 against 30 gives 30.
        // The -1 leaves the body's length to the delegate.
        const Limits request{std::min(task->request.timeoutInterval, limits.idle),
                             std::min(task->request.deadline, limits.deadline), -1, task->request.headDeadline};
        const std::optional<std::string> error = runTransfer(
            scheduler, server, traffic, secret, task->request, request, task->flow,
            [&](const platform::Response& response) {
                // Any answer but allow ends the transfer as cancelled.
                return delegate.didReceiveResponse(*task, response) == platform::ResponseDisposition::allow;
            },
            [&](const Reply::Piece& piece) {
                delegate.didReceiveData(*task, piece.data(), piece.length);
                return true;
            });
        // Called for cancelled tasks too, even those cancelled before they started, so each task
        // that gets this far completes once.
        delegate.didCompleteWithError(*task, error);
    }
};

class SimSession final : public platform::Session {
public:
    SimSession(std::shared_ptr<SessionState> state, platform::OperationQueue& queue, ProcessState& process)
        : state_(std::move(state)), queue_(queue), process_(process) {}

    // As the platform's: cancels every task and waits for a running one's completion, unless called
    // from within it; tasks still queued then call no delegate.
    ~SimSession() override {
        SessionState& state = *state_;
        state.invalidated = true;
        // Set before the tasks are cancelled and waited for, so operations that start meanwhile
        // return at once.
        state.detached = true;
        state.cancelAll();
        Thread* self = state.scheduler.current();
        // Outside the scheduler's threads there is nothing to block, so no wait is possible.
        if (!self) return;
        state.waiter = self;
        // Its own thread is left out, since a delegate that destroys the session from a callback
        // would otherwise wait for itself. The wait also ends when blockQuietly gives false.
        while (std::any_of(state.runningOn.begin(), state.runningOn.end(), [self](Thread* t) { return t != self; }) &&
               state.scheduler.blockQuietly()) {
        }
        // The state may outlive this thread's wait, so the pointer is cleared before a later task
        // could wake it.
        state.waiter = nullptr;
    }

    void dataTask(const platform::Request& request) override {
        if (state_->invalidated || !process_.alive) return;
        auto task = std::make_shared<SimTask>(state_->scheduler, request);
        state_->outstanding.push_back(task);
        // The operation owns a share of the state and the task, so both remain valid if the
        // session goes first.
        queue_.addOperation([state = state_, task] { state->run(task); });
    }

    // Unlike the destructor it does not wait or detach: the cancelled tasks still call the
    // delegate with their error.
    void invalidateAndCancel() override {
        state_->invalidated = true;
        state_->cancelAll();
    }

private:
    std::shared_ptr<SessionState> state_;
    platform::OperationQueue& queue_;
    ProcessState& process_;
};

}  // namespace

SimHttp::SimHttp(Scheduler& scheduler, ProcessState& process, Server& server, Traffic traffic, std::string secret)
    : shared_(std::make_unique<Shared>(scheduler, process, server, std::move(traffic), std::move(secret))) {}

// The argument plays no part: the same proxy is given for every call, or none when there is no
// secret.
std::optional<std::string> SimHttp::proxyFor(const std::string&) {
    if (shared_->secret.empty()) return std::nullopt;
    return "http://ada:" + shared_->secret + "@proxy.quorvel.example:3128/?token=" + shared_->secret;
}

SimHttp::~SimHttp() = default;

platform::SharedSession& SimHttp::sharedSession() { return *shared_; }

std::unique_ptr<platform::Session> SimHttp::makeEphemeralSession(const platform::SessionConfiguration& configuration,
                                                                 platform::DataDelegate& delegate,
                                                                 platform::OperationQueue& delegateQueue) {
    // The head limit stays at its default here, because run takes it from each request.
    auto state = std::make_shared<SessionState>(
        shared_->scheduler, shared_->server, shared_->traffic, shared_->secret, delegate,
        Limits{configuration.timeoutIntervalForRequest, configuration.timeoutIntervalForResource});
    return std::make_unique<SimSession>(std::move(state), delegateQueue, shared_->process);
}

}  // namespace sim
