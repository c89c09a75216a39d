#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace http_test {

// A delegate that records every event with the thread it ran on. By default it allows 200 and 206
// heads and refuses the rest, as the installer does.
class RecordingDelegate final : public platform::DataDelegate {
public:
    enum class Kind { response, data, completion };
    struct Event {
        Kind kind;
        std::thread::id thread;
        platform::DataTask* task;
        platform::Response response;
        std::string bytes;
        std::optional<std::string> error;
    };

    // Called on the delegate queue after each data piece is recorded.
    std::function<void(platform::DataTask&)> onData;

    platform::ResponseDisposition didReceiveResponse(platform::DataTask& task,
                                                     const platform::Response& response) override {
        record({Kind::response, std::this_thread::get_id(), &task, response, {}, {}});
        const bool wanted = response.isHTTP && (response.statusCode == 200 || response.statusCode == 206);
        return wanted ? platform::ResponseDisposition::allow : platform::ResponseDisposition::cancel;
    }

    void didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) override {
        record({Kind::data, std::this_thread::get_id(), &task, {}, std::string(bytes, length), {}});
        if (onData) onData(task);
    }

    void didCompleteWithError(platform::DataTask& task, const std::optional<std::string>& error) override {
        record({Kind::completion, std::this_thread::get_id(), &task, {}, {}, error});
    }

    // Waits until `count` completions have arrived; false after a generous timeout.
    bool waitForCompletions(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return completions_ >= count; });
    }

    // Waits until any data has arrived; false after a generous timeout.
    bool waitForData() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& event : events_) {
                if (event.kind == Kind::data) return true;
            }
            return false;
        });
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The data pieces of every task, joined.
    std::string body() const {
        std::string joined;
        for (const auto& event : events()) joined += event.bytes;
        return joined;
    }

private:
    void record(Event event) {
        {
            std::lock_guard lock(mutex_);
            if (event.kind == Kind::completion) ++completions_;
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::size_t completions_ = 0;
};

// The thread that runs the operations of a serial queue.
inline std::thread::id queueThread(platform::OperationQueue& queue) {
    std::promise<std::thread::id> id;
    queue.addOperation([&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

// What a delegate saw of one task.
struct Outcome {
    std::optional<platform::Response> response;
    std::string body;
    std::size_t pieces = 0;
    std::optional<std::string> error;
};

// Checks the order and thread of one task's events and sums them up: all on the queue's thread,
// the response head at most once and first, data only after it, the completion once and last.
inline Outcome summarize(const std::vector<RecordingDelegate::Event>& events, std::thread::id onThread) {
    using Kind = RecordingDelegate::Kind;
    Outcome outcome;
    std::size_t completions = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& event = events[i];
        EXPECT_EQ(event.thread, onThread) << "event " << i;
        switch (event.kind) {
        case Kind::response:
            EXPECT_EQ(i, 0u) << "the response head comes first, once";
            outcome.response = event.response;
            break;
        case Kind::data:
            EXPECT_TRUE(outcome.response.has_value()) << "data before the response head";
            EXPECT_EQ(completions, 0u) << "data after the completion";
            outcome.body += event.bytes;
            ++outcome.pieces;
            break;
        case Kind::completion:
            ++completions;
            outcome.error = event.error;
            break;
        }
    }
    EXPECT_EQ(completions, 1u);
    if (!events.empty()) {
        EXPECT_EQ(events.back().kind, Kind::completion);
    }
    return outcome;
}

// Runs one request on a fresh ephemeral session whose delegate queue is `queue` (serial).
inline Outcome fetchWithDelegate(platform::Http& http, platform::OperationQueue& queue,
                                 const platform::Request& request,
                                 const platform::SessionConfiguration& configuration = {}) {
    const std::thread::id onThread = queueThread(queue);
    EXPECT_NE(onThread, std::this_thread::get_id());
    RecordingDelegate delegate;
    const auto session = http.makeEphemeralSession(configuration, delegate, queue);
    session->dataTask(request);
    EXPECT_TRUE(delegate.waitForCompletions(1));
    return summarize(delegate.events(), onThread);
}

}  // namespace http_test
