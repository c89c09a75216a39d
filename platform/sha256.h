#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace platform {

// SHA-256: start (construction), update, finalize.
class Sha256 {
public:
    using Digest = std::array<unsigned char, 32>;
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* bytes, std::size_t length);
    // Once; the object is spent afterwards.
    Digest finalize();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
