#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace http_test {

using testing_support::TempDir;

// A child process whose standard output is a pipe to us. Destruction sends SIGTERM and reaps it.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The next line of the child's output without its newline; empty when the child closed its
    // output or wrote nothing for 30 s.
    std::string readLine();
    // False once the child has exited.
    bool running();

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// The TLS material of test_certs.sh, made once per test program.
struct Certs {
    std::filesystem::path ca, leaf, leafKey, untrusted, untrustedKey, rsa, rsaKey, commonName, commonNameKey;
};
const Certs& certs();

// bytes [start, end) of the fixture server's generated bodies: byte i is i % 251.
std::string patternBytes(std::size_t start, std::size_t end);

// https_fixture_server.py with the given script, serving the test CA's leaf (trusted), its leaf
// with an RSA key (rsa), its leaf that names the host only in its common name (commonNameOnly),
// the self-signed certificate that nobody trusts, or plain HTTP (none). serverOptions go to the
// server's command line ("--ciphers", "--tls-max").
class FixtureServer {
public:
    enum class Certificate { trusted, rsa, commonNameOnly, untrusted, none };
    explicit FixtureServer(const nlohmann::json& script, Certificate certificate = Certificate::trusted,
                           const std::vector<std::string>& serverOptions = {});
    // The server's URL for path, with the scheme its certificate calls for.
    std::string url(const std::string& path) const;
    // Every request received so far, as logged by the server, in order.
    std::vector<nlohmann::json> requests() const;

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    std::string scheme_;
    std::string port_;
};

// A throwaway nginx serving root over TLS with the test CA's leaf.
class NginxServer {
public:
    explicit NginxServer(const std::filesystem::path& root);
    std::string url(const std::string& path) const;
    // The request lines ("GET /path HTTP/1.1") of the first `count` requests, in the order they
    // ended; nginx logs a request once its last byte is sent, so this waits a moment for them.
    std::vector<std::string> requestLines(std::size_t count) const;

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    std::string port_;
    std::filesystem::path log_;
};

// A port on 127.0.0.1 where nothing listens.
std::string closedPort();

}  // namespace http_test
