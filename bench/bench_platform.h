#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

class Installer;

namespace bench {

// What the bench watches of one download: the main-queue blocks posted while it runs and the
// moment it reaches verify (the completion hands the part file to the hashing queue) or a failure
// (a retry scheduled, or the failure line shown).
class Watch {
public:
    enum class Outcome { running, verified, failed };

    // Any thread.
    void postedFromBackground();
    void verified();
    void failed(const std::string& why);

    // Waits at most `seconds` for an outcome other than running.
    Outcome wait(double seconds);
    int backgroundPosts() const;
    std::string failure() const;
    // Wall-clock seconds (steady clock) and CPU seconds of the whole process when verify was reached.
    double verifiedAt() const;
    double cpuAtVerify() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Outcome outcome_ = Outcome::running;
    int backgroundPosts_ = 0;
    std::string failure_;
    double verifiedAt_ = 0;
    double cpuAtVerify_ = 0;
};

// Seconds on the steady clock, and user plus system CPU seconds of this process (all threads).
double steadySeconds();
double processCpuSeconds();

// A fresh, empty folder at path.
std::filesystem::path freshFolder(const std::filesystem::path& path);
// The folder and what a run wrote into it gone, and the disk quiet again before the next run.
void discard(const std::filesystem::path& folder);

// A main queue on a thread of its own: blocks run there one at a time, in order. Blocks posted
// from other threads are counted on the watch; a delayed block (only the download's retries use
// one here) is a failure and never runs.
class ThreadMainQueue final : public platform::MainQueue {
public:
    explicit ThreadMainQueue(Watch& watch);
    // Runs the blocks already posted, then joins the thread.
    ~ThreadMainQueue() override;
    ThreadMainQueue(const ThreadMainQueue&) = delete;
    ThreadMainQueue& operator=(const ThreadMainQueue&) = delete;

    void async(platform::Block block) override;
    void after(double seconds, platform::Block block) override;
    void sync(platform::Block block) override;
    bool isCurrent() const override;

private:
    void push(platform::Block block);
    void run();

    Watch& watch_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<platform::Block> blocks_;
    bool stopping_ = false;
    std::thread thread_;
};

// The user-initiated queue as the download bench sees it: the first block is verify's hashing
// job, which marks the download as done and is not run (the bench hashes the part file itself,
// with the same function, so that no install step follows).
class VerifyGate final : public platform::Queue {
public:
    explicit VerifyGate(Watch& watch) : watch_(watch) {}
    void async(platform::Block block) override;
    bool isCurrent() const override { return platform::RunningBlock::isRunning(this); }
    // Runs block on the calling thread as a block of this queue, as the hashing job's queue runs
    // install once the digest matched (the install-stage bench).
    void runHere(const platform::Block& block) const {
        const platform::RunningBlock running(this);
        block();
    }

private:
    Watch& watch_;
};

// The platform of the download bench: real libcurl sessions trusting caFile, real thread
// operation queues and the system clock; a main queue on a bench thread; an application, a
// workspace and a run lock that do nothing, as the download never uses them.
class BenchPlatform final : public platform::Platform {
public:
    BenchPlatform(const std::string& caFile, const platform::Path& home);
    ~BenchPlatform() override;

    platform::MainQueue& mainQueue() override { return *main_; }
    platform::Queue& userInitiatedQueue() override { return gate_; }
    const VerifyGate& gate() const { return gate_; }
    platform::Clock& clock() override { return *clock_; }
    platform::Application& application() override;
    platform::Http& http() override { return *http_; }
    platform::Workspace& workspace() override;
    platform::RunLock& runLock() override;
    std::unique_ptr<platform::OperationQueue> makeOperationQueue() override;
    std::optional<platform::Path> applicationSupportDirectory() override { return home_ / ".local" / "share"; }
    std::optional<platform::Path> homeDirectory() override { return home_; }

    Watch watch;

private:
    struct Inert;
    const platform::Path home_;
    std::unique_ptr<ThreadMainQueue> main_;
    VerifyGate gate_;
    std::unique_ptr<platform::Clock> clock_;
    std::unique_ptr<platform::Http> http_;
    std::unique_ptr<Inert> inert_;
};

// Controls that only keep their values, for the blocks the reporting operations post. A title
// set on the button means the failure line is shown: the watch fails with the status text.
class BenchLabel final : public platform::Label {
public:
    void setStringValue(const std::string& text) override { text_ = text; }
    std::string stringValue() const override { return text_; }
    void presentAlert(const std::string&) override {}

private:
    std::string text_;
};

class BenchBar final : public platform::ProgressBar {
public:
    bool isIndeterminate() const override { return indeterminate_; }
    void setIndeterminate(bool indeterminate) override { indeterminate_ = indeterminate; }
    void startAnimation() override {}
    void stopAnimation() override {}
    void setDoubleValue(double value) override { value_ = value; }
    double doubleValue() const override { return value_; }

private:
    bool indeterminate_ = true;
    double value_ = 0;
};

class BenchButton final : public platform::Button {
public:
    BenchButton(Watch& watch, const BenchLabel& status) : watch_(watch), status_(status) {}
    void setTitle(const std::string& title) override;
    std::string title() const override { return title_; }

private:
    Watch& watch_;
    const BenchLabel& status_;
    std::string title_;
};

// The controls the installer reports to, in place of the window's.
struct BenchControls {
    explicit BenchControls(Watch& watch) : button(watch, status) {}
    void attachTo(Installer& installer);

    BenchLabel status;
    BenchLabel detail;
    BenchBar bar;
    BenchButton button;
};

}  // namespace bench
