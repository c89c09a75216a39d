#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// Moves this process, the first time, into a mount namespace of its own, which its later children
// share, so that nothing a test mounts is seen outside it or outlives the process. Empty once it is
// there, else why it could not get there (not root, or other threads running).
const std::string& privateMountNamespace();

// A mount made for a test in the private mount namespace, as mount(2) makes it (a bind mount: no
// type and MS_BIND; a small disk: "tmpfs", with options in data), undone lazily when destroyed.
// Where it cannot be made, ok() is false and reason() says why.
class TestMount {
public:
    TestMount(const std::string& source, const std::filesystem::path& point, const char* type, unsigned long flags,
              const std::string& data = {});
    ~TestMount();
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;

    bool ok() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

private:
    std::filesystem::path point_;
    std::string reason_;
};

// The fuse control file system, through which a FUSE connection can be ended, at its place
// (/sys/fs/fuse/connections) for as long as this lives: mounted in the private mount namespace
// where the system has not mounted it. Where it cannot be, ok() is false and reason() says why.
class FuseControl {
public:
    FuseControl();

    bool ok() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

private:
    std::optional<TestMount> mount_;
    std::string reason_;
};

}  // namespace testing_support
