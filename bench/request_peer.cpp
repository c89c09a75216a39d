// The start-up benchmark's request peer: the window peer plus, after the window's first paint, one
// HTTPS request with libcurl and one SHA-256 of 1 MiB with OpenSSL, on a thread of their own as the
// installer's transfers are; then it idles until it is told to end.
//
// Usage: request-peer URL CAFILE. The request trusts the system's certificate folder and CAFILE,
// as the installer built with the bench's settings does.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/peer_window.h"
#include "platform/application_qt.h"

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void requestAndDigest(const std::string& url, const std::string& caFile) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (result != CURLE_OK) std::fprintf(stderr, "request-peer: %s: %s\n", url.c_str(), curl_easy_strerror(result));

    const std::vector<unsigned char> bytes(1 << 20, 0x5a);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        std::fprintf(stderr, "request-peer: SHA-256 failed\n");
}

// Runs work once, from the event loop, after the first paint of any widget has been put on the
// screen.
class AfterFirstPaint final : public QObject {
public:
    explicit AfterFirstPaint(std::function<void()> work) : work_(std::move(work)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            QCoreApplication::instance()->removeEventFilter(this);
            QMetaObject::invokeMethod(this, work_, Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<void()> work_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: request-peer URL CAFILE\n");
        return 2;
    }
    const std::string url = argv[1];
    const std::string caFile = argv[2];
    auto application = platform::makeQtApplication(argv[0]);
    bench::PeerWindow window(*application);
    std::thread worker;
    AfterFirstPaint watch([&] { worker = std::thread(requestAndDigest, url, caFile); });
    QCoreApplication::instance()->installEventFilter(&watch);
    application->setDelegate(&window);
    application->setActivationPolicyRegular();
    const int status = application->run();
    if (worker.joinable()) worker.join();
    return status;
}
