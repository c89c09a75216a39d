/*
 * Computes SHA-256 through OpenSSL's EVP calls, on one context that the constructor starts, update
 * feeds and finalize ends.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace platform {

namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

// Throws only when OpenSSL cannot provide SHA-256 at all (out of memory, a provider refusing it).
Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context) throw std::bad_alloc();
    if (EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

// Defined here because destroying the unique_ptr needs the complete State.
Sha256::~Sha256() = default;

void Sha256::update(const void* bytes, std::size_t length) {
    // An empty piece leaves the digest as it is, so bytes may be null when length is 0.
    if (length > 0) EVP_DigestUpdate(state_->context.get(), bytes, length);
}

Sha256::Digest Sha256::finalize() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
    return digest;
}

}  // namespace platform
