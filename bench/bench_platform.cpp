#include "bench/bench_platform.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "app/installer.h"
#include "platform/http_curl.h"
#include "platform/queues_threads.h"

namespace bench {

// The clock's starting point is arbitrary, so only differences between two readings mean anything.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    // 1 s 250000 us of user time and 0 s 500000 us of system time give 1.75.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Whatever was at path is deleted first; a path that does not exist yet is no error.
std::filesystem::path freshFolder(const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

void discard(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    ::sync();
}

void Watch::postedFromBackground() {
    std::lock_guard lock(mutex_);
    ++backgroundPosts_;
}

void Watch::verified() {
    // Both readings are taken before locking, so that waiting for the mutex does not add to the
    // measured time.
    const double at = steadySeconds();
    const double cpu = processCpuSeconds();
    {
        std::lock_guard lock(mutex_);
        // A verify that follows a failure changes nothing, and verifiedAt and cpuAtVerify then
        // stay 0.
        if (outcome_ != Outcome::running) return;
        outcome_ = Outcome::verified;
        verifiedAt_ = at;
        cpuAtVerify_ = cpu;
    }
    changed_.notify_all();
}

void Watch::failed(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_ != Outcome::running) return;
        outcome_ = Outcome::failed;
        failure_ = why;
    }
    changed_.notify_all();
}

Watch::Outcome Watch::wait(double seconds) {
    std::unique_lock lock(mutex_);
    // The predicate covers an outcome set before the wait began as well as spurious wake-ups. When
    // the time runs out, the result is still running.
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return outcome_ != Outcome::running; });
    return outcome_;
}

int Watch::backgroundPosts() const {
    std::lock_guard lock(mutex_);
    return backgroundPosts_;
}

std::string Watch::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

double Watch::verifiedAt() const {
    std::lock_guard lock(mutex_);
    return verifiedAt_;
}

double Watch::cpuAtVerify() const {
    std::lock_guard lock(mutex_);
    return cpuAtVerify_;
}

// thread_ is declared last, so the mutex, the condition and the deque exist before run starts
// using them.
ThreadMainQueue::ThreadMainQueue(Watch& watch) : watch_(watch), thread_([this] { run(); }) {}

// Must run on another thread, since the queue's own thread cannot join itself.
ThreadMainQueue::~ThreadMainQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

// Only posts from other threads count; sync calls push directly and is left out of the figure.
void ThreadMainQueue::async(platform::Block block) {
    if (!isCurrent()) watch_.postedFromBackground();
    push(std::move(block));
}

void ThreadMainQueue::after(double, platform::Block) {
    watch_.failed("the download stopped and a retry was scheduled");
}

// Never call this on the queue's own thread: it would wait for a block that only that thread can
// run.
void ThreadMainQueue::sync(platform::Block block) {
    std::promise<void> done;
    push([&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

bool ThreadMainQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadMainQueue::push(platform::Block block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    wake_.notify_one();
}

void ThreadMainQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
        // Woken with nothing queued means stopping_ is set; checking the deque rather than the
        // flag lets the remaining blocks run first.
        if (blocks_.empty()) return;
        platform::Block block = std::move(blocks_.front());
        blocks_.pop_front();
        // The block runs unlocked because it may post to this queue, and push takes the same
        // mutex.
        lock.unlock();
        block();
        // Destroys what the block captured while still unlocked, as those destructors may post
        // here too.
        block = nullptr;
        lock.lock();
    }
}

void VerifyGate::async(platform::Block) { watch_.verified(); }

void BenchButton::setTitle(const std::string& title) {
    title_ = title;
    // The label is read at this moment, so the status text has to be set before the title for the
    // failure to carry it.
    watch_.failed(status_.stringValue());
}

// The installer gets plain pointers, so these controls must outlive every block that still reports
// to them.
void BenchControls::attachTo(Installer& installer) {
    installer.statusLabel = &status;
    installer.detailLabel = &detail;
    installer.bar = &bar;
    installer.button = &button;
}

namespace {

class InertApplication final : public platform::Application {
public:
    void setDelegate(platform::ApplicationDelegate*) override {}
    void setActivationPolicyRegular() override {}
    void setMainMenu(const std::vector<platform::MenuItem>&) override {}
    std::unique_ptr<platform::Window> makeWindow(double, double, const std::string&) override { return nullptr; }
    void activateIgnoringOtherApps() override {}
    int runModalAlert(const std::string&, const std::string&, const std::vector<std::string>&) override { return 0; }
    int run() override { return 0; }
    void terminate() override {}
    void terminateOnSignal(const std::string&) override {}
    std::string terminationSignal() const override { return {}; }
};

class InertWorkspace final : public platform::Workspace {
public:
    std::vector<std::unique_ptr<platform::RunningApplication>> runningApplications(const std::string&) override {
        return {};
    }
    // Reports failure at once, on the calling thread, so a caller that acts on the answer is not
    // left waiting.
    void openApplication(const platform::Path&, std::function<void(bool)> completion) override { completion(false); }
};

class InertRunLock final : public platform::RunLock {
public:
    State take() override { return State::held; }
    Reply ask(double) override { return Reply::cameForward; }
    void serve(std::function<Reply()>) override {}
};

}  // namespace

struct BenchPlatform::Inert {
    InertApplication application;
    InertWorkspace workspace;
    InertRunLock runLock;
};

// Members are built in the header's order: watch comes first there, so it exists before the queue
// thread and the gate refer to it and is destroyed only after that thread has been joined.
BenchPlatform::BenchPlatform(const std::string& caFile, const platform::Path& home)
    : home_(home),
      main_(std::make_unique<ThreadMainQueue>(watch)),
      gate_(watch),
      clock_(platform::makeSystemClock()),
      http_(platform::makeCurlHttp(caFile)),
      inert_(std::make_unique<Inert>()) {}

// Defined here, where Inert is complete, as the unique_ptr needs that to delete it.
BenchPlatform::~BenchPlatform() = default;

platform::Application& BenchPlatform::application() { return inert_->application; }
platform::Workspace& BenchPlatform::workspace() { return inert_->workspace; }
platform::RunLock& BenchPlatform::runLock() { return inert_->runLock; }

std::unique_ptr<platform::OperationQueue> BenchPlatform::makeOperationQueue() {
    return platform::makeThreadOperationQueue();
}

}  // namespace bench
