#pragma once

#include <string>

#include "platform/descriptor_posix.h"

namespace testing_support {

// A Unix socket of the run lock's kind on an abstract name (given without its leading NUL), made by
// another user: while root runs the test, as nobody, so that the system gives it nobody's
// credentials. Listening on the name, or connected to it; -1 when that could not be done.
platform::posix::Descriptor listenAsAnotherUser(const std::string& name);
platform::posix::Descriptor connectAsAnotherUser(const std::string& name);

}  // namespace testing_support
