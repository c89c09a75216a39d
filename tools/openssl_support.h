#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tools/tool_support.h"

// Owning handles for the OpenSSL objects the tools use, and PEM loading.
namespace tools::openssl {

template <auto release>
struct Release {
    template <typename T>
    void operator()(T* object) const {
        release(object);
    }
};

using Bio = std::unique_ptr<BIO, Release<BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Release<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Release<X509_STORE_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Release<CMS_ContentInfo_free>>;

// A stack of certificates that owns them.
class Certificates {
public:
    Certificates();
    ~Certificates();
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;

    void add(Certificate certificate);
    STACK_OF(X509) * get() const { return stack_; }

private:
    STACK_OF(X509) * stack_;
};

// The reasons OpenSSL queued for the last failure, as one line; empties the queue.
std::string lastError();

// A memory source holding a copy of bytes.
Bio memoryFrom(const std::string& bytes);
// Everything written to a memory BIO so far.
std::string contentsOf(BIO* memory);

// PEM files. Each throws Failure naming the file when it holds no such object.
Certificate loadCertificate(const fs::path& file);
void loadCertificates(const fs::path& file, Certificates& into);
Key loadPrivateKey(const fs::path& file);

}  // namespace tools::openssl
