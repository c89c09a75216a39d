/*
 * Makes SOCK_SEQPACKET Unix sockets on abstract names under another identity; the two public
 * functions differ only in the Use they pass on. The AsOrdinaryUser is built before the socket and
 * lives until the helper returns, so every socket call runs under it.
 */
#include "tests/support/abstract_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "tests/support/ordinary_user.h"

namespace testing_support {

namespace {

enum class Use { listen, connect };

platform::posix::Descriptor socketAsAnotherUser(const std::string& name, Use use) {
    const AsOrdinaryUser nobody;
    platform::posix::Descriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // In an abstract name each byte within the length counts, so the length stops right after the
    // name: "abc" gives 2 + 1 + 3 = 6.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    const bool made = nobody.ok() && socket.get() >= 0 &&
                      (use == Use::listen ? ::bind(socket.get(), at, length) == 0 && ::listen(socket.get(), 8) == 0
                                          : ::connect(socket.get(), at, length) == 0);
    if (!made) socket.reset();
    return socket;
}

}  // namespace

platform::posix::Descriptor listenAsAnotherUser(const std::string& name) {
    return socketAsAnotherUser(name, Use::listen);
}

platform::posix::Descriptor connectAsAnotherUser(const std::string& name) {
    return socketAsAnotherUser(name, Use::connect);
}

}  // namespace testing_support
