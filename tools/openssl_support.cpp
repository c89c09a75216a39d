/*
 * Wraps OpenSSL objects in owners and loads PEM files through memory buffers. Failures become
 * exceptions that mostly carry the text of OpenSSL's error queue.
 */
#include "tools/openssl_support.h"

#include <array>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace tools::openssl {

Certificates::Certificates() : stack_(sk_X509_new_null()) {
    if (!stack_) throw Failure("out of memory");
}

Certificates::~Certificates() {
    sk_X509_pop_free(stack_, X509_free);
}

// The stack stores the bare pointer, so ownership is given up only after the push succeeds; if it
// fails, the parameter still frees the certificate.
void Certificates::add(Certificate certificate) {
    if (!sk_X509_push(stack_, certificate.get())) throw Failure("out of memory");
    static_cast<void>(certificate.release());
}

// Reading an error also removes it, oldest first, so this empties the thread's queue and a second
// call in a row returns "no further detail".
std::string lastError() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> line{};
        ERR_error_string_n(code, line.data(), line.size());
        if (!text.empty()) text += "; ";
        text += line.data();
    }
    return text.empty() ? "no further detail" : text;
}

// The BIO reads the string's own bytes without copying them, so the string must outlive it; the
// loaders keep pem in a local declared before the BIO for that reason.
Bio memoryFrom(const std::string& bytes) {
    Bio memory(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!memory) throw Failure("out of memory");
    return memory;
}

std::string contentsOf(BIO* memory) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    // The data pointer leads into the BIO's buffer, so the bytes are copied out before the caller
    // frees it.
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

Certificate loadCertificate(const fs::path& file) {
    const std::string pem = readFile(file);
    const Bio in = memoryFrom(pem);
    Certificate certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate) throw Failure(file.string() + " holds no PEM certificate: " + lastError());
    return certificate;
}

void loadCertificates(const fs::path& file, Certificates& into) {
    const std::string pem = readFile(file);
    const Bio in = memoryFrom(pem);
    // Counted separately because the collection may already hold certificates from earlier files.
    int count = 0;
    while (Certificate certificate{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
        into.add(std::move(certificate));
        ++count;
    }
    // The loop ends on the "no start line" that follows the last certificate.
    ERR_clear_error();
    if (count == 0) throw Failure(file.string() + " holds no PEM certificate");
}

Key loadPrivateKey(const fs::path& file) {
    const std::string pem = readFile(file);
    const Bio in = memoryFrom(pem);
    // With neither callback nor passphrase given, OpenSSL's default asks at the terminal when the
    // key is encrypted.
    Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) throw Failure(file.string() + " holds no PEM private key: " + lastError());
    return key;
}

}  // namespace tools::openssl
