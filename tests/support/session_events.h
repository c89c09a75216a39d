#pragma once

#include <optional>
#include <string>

#include "app/installer.h"
#include "tests/support/test_platform.h"

namespace testing_support {

// The download session's events for a test to feed, delivered as the session delivers them: each
// on the installer's netQueue, returning once it has run.
class SessionEvents {
public:
    explicit SessionEvents(Installer& delegate) : installer_(delegate) {}

    platform::ResponseDisposition didReceiveResponse(platform::DataTask& task, const platform::Response& response) {
        auto disposition = platform::ResponseDisposition::cancel;
        runOn(*installer_.netQueue, [&] { disposition = installer_.didReceiveResponse(task, response); });
        return disposition;
    }
    void didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) {
        runOn(*installer_.netQueue, [&] { installer_.didReceiveData(task, bytes, length); });
    }
    void didCompleteWithError(platform::DataTask& task, const std::optional<std::string>& error) {
        runOn(*installer_.netQueue, [&] { installer_.didCompleteWithError(task, error); });
    }

private:
    Installer& installer_;
};

}  // namespace testing_support
