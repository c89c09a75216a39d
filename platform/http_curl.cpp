#include "http_curl.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The system's trust anchors as a folder of certificates named by their subject's hash: a handshake
// reads only the few it looks up, where the system's one bundle file would be read and parsed whole
// for every handshake.
constexpr const char* systemTrustFolder = "/etc/ssl/certs";
constexpr const char* cancelledError = "cancelled";
constexpr long maxRedirects = 16;
// TLS 1.2's forward-secret AEAD suites; TLS 1.3 has no others.
constexpr const char* tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// On the first transfer's own thread, so that starting the program never waits for the TLS
// library to load its configuration; this libcurl's global set-up is safe on any thread.
void initCurlOnce() {
    [[maybe_unused]] static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// "Linux x86_64": what follows the program's product token in the User-Agent.
const std::string& systemDescription() {
    static const std::string description = [] {
        struct utsname names {};
        if (::uname(&names) != 0) return std::string("unknown");
        return std::string(names.sysname) + " " + names.machine;
    }();
    return description;
}

// curl takes a certificate that has no subject alternative name when its common name matches the
// host; this refuses such a leaf, and curl then holds the host to the names it does have.
int requireSubjectAltName(int preverified, X509_STORE_CTX* context) {
    if (preverified == 0 || X509_STORE_CTX_get_error_depth(context) != 0) return preverified;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(X509_STORE_CTX_get_current_cert(context), NID_subject_alt_name, nullptr, nullptr));
    bool named = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const int type = sk_GENERAL_NAME_value(names, i)->type;
        if (type == GEN_DNS || type == GEN_IPADD) named = true;
    }
    GENERAL_NAMES_free(names);
    if (!named) X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
    return named ? 1 : 0;
}

// Each connection's TLS context, just before its handshake, redirected connections included.
CURLcode onTlsContext(CURL*, void* tlsContext, void*) {
    auto* context = static_cast<SSL_CTX*>(tlsContext);
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), requireSubjectAltName);
    return CURLE_OK;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const char* environment(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    if (value == nullptr || value[0] == '\0') value = std::getenv(upper);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Whether no_proxy names host: "*", the host itself, or a domain it lies in ("example.com" and
// ".example.com" both cover "www.example.com").
bool bypassesProxy(const std::string& host, const char* noProxy) {
    std::string_view list(noProxy);
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string_view entry = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        const std::string domain = lowerCased(std::string(entry));
        if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) return true;
    }
    return false;
}

// The host of an absolute URL in lower case, without user information, port or brackets.
std::string hostOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.starts_with('[')) return lowerCased(authority.substr(1, authority.find(']') - 1));
    return lowerCased(authority.substr(0, authority.find(':')));
}

// The proxy for an https request as the user's environment sets it, read the way libcurl reads
// it: https_proxy, else all_proxy (either also in capitals), unless no_proxy names the host.
std::optional<std::string> proxyFromEnvironment(const std::string& url) {
    const char* proxy = environment("https_proxy", "HTTPS_PROXY");
    if (proxy == nullptr) proxy = environment("all_proxy", "ALL_PROXY");
    if (proxy == nullptr) return std::nullopt;
    if (const char* noProxy = environment("no_proxy", "NO_PROXY"); noProxy && bypassesProxy(hostOf(url), noProxy))
        return std::nullopt;
    return std::string(proxy);
}

struct Limits {
    double idleSeconds;      // no byte received for this long ends the transfer
    double resourceSeconds;  // the whole transfer
    double headSeconds;      // from the start to the end of the final response head
};

// What a transfer reports, on the thread that runs it. An error text returned ends the transfer
// with that error.
class Receiver {
public:
    virtual ~Receiver() = default;
    // The final response head, after every interim head and followed redirect, before any body byte.
    virtual std::optional<std::string> response(const Response& response) = 0;
    virtual std::optional<std::string> data(const char* bytes, std::size_t length) = 0;
};

// One transfer on its own multi handle, so that cancel() from any thread wakes its poll at once.
class Transfer {
public:
    Transfer(Request request, Limits limits, std::string caFile)
        : request_(std::move(request)), limits_(limits), caFile_(std::move(caFile)),
          userAgent_(request_.userAgent.empty() ? "" : request_.userAgent + " (" + systemDescription() + ")") {}

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Any thread. Ends a running transfer at once; one not yet started never connects.
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }

    // Runs the whole transfer on the calling thread, reporting to receiver. Nothing when curl
    // completed it, else the error.
    std::optional<std::string> run(Receiver& receiver) {
        if (cancelled_) return cancelledError;
        initCurlOnce();
        const EasyHandle easy(curl_easy_init());
        const MultiHandle multi(curl_multi_init());
        HeaderList headers;
        if (!easy || !multi || !buildHeaderList(headers)) return "could not start the transfer";
        easy_ = easy.get();
        receiver_ = &receiver;
        configure(headers.get());
        started_ = std::chrono::steady_clock::now();
        lastByte_ = started_;
        if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return "could not start the transfer";
        {
            std::lock_guard lock(mutex_);
            multi_ = multi.get();
        }
        std::optional<std::string> error = drive(multi.get());
        {
            std::lock_guard lock(mutex_);
            multi_ = nullptr;
        }
        curl_multi_remove_handle(multi.get(), easy.get());
        return error;
    }

private:
    // False when the list could not be built. It ends with "Accept-Encoding:", curl's way to leave
    // out a header of its own.
    bool buildHeaderList(HeaderList& list) const {
        const auto append = [&list](const std::string& line) {
            curl_slist* longer = curl_slist_append(list.get(), line.c_str());
            if (longer == nullptr) return false;
            // The head of the list: new on the first append, the same one after it.
            static_cast<void>(list.release());
            list.reset(longer);
            return true;
        };
        for (const auto& [name, value] : request_.headers) {
            // "Name;" is curl's way to send a header with an empty value.
            if (!append(value.empty() ? name + ";" : name + ": " + value)) return false;
        }
        return append("Accept-Encoding:");
    }

    void configure(curl_slist* headers) {
        CURL* easy = easy_;
        curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // HTTP/1.1 even where the server offers HTTP/2: a large download from one server arrives
        // faster that way, and ranged requests and proxies work the same.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, tls12Suites);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
        // Without extra anchors no file at all: curl would otherwise read the system's bundle.
        curl_easy_setopt(easy, CURLOPT_CAPATH, systemTrustFolder);
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.empty() ? nullptr : caFile_.c_str());
        // The proxy chosen here is the one used, so that what the installer logs of it is true: no
        // second reading of the environment by libcurl.
        proxy_ = proxyFromEnvironment(request_.url);
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        // A body compressed although nothing asked for it is decoded, as the platform's URL loading
        // does; the empty header in the list keeps the request from asking for compression.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!userAgent_.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent_.c_str());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    }

    std::optional<std::string> drive(CURLM* multi) {
        using namespace std::chrono;
        for (;;) {
            if (cancelled_) return cancelledError;
            int active = 0;
            const CURLMcode code = curl_multi_perform(multi, &active);
            if (code != CURLM_OK) return curl_multi_strerror(code);
            if (active == 0) return outcome(multi);
            const auto now = steady_clock::now();
            const double idle = duration<double>(now - lastByte_).count();
            const double elapsed = duration<double>(now - started_).count();
            if (idle >= limits_.idleSeconds) return "timed out: nothing received for " + seconds(limits_.idleSeconds);
            if (!responded_ && elapsed >= limits_.headSeconds)
                return "timed out: no whole reply head within " + seconds(limits_.headSeconds);
            if (elapsed >= limits_.resourceSeconds)
                return "timed out: not complete within " + seconds(limits_.resourceSeconds);
            double left = std::min(limits_.idleSeconds - idle, limits_.resourceSeconds - elapsed);
            if (!responded_) left = std::min(left, limits_.headSeconds - elapsed);
            const double waitMs = std::clamp(std::ceil(left * 1000), 1.0, 60000.0);
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
        }
    }

    static std::string seconds(double value) {
        std::ostringstream text;
        text << value << " s";
        return text.str();
    }

    std::optional<std::string> outcome(CURLM* multi) {
        CURLcode result = CURLE_OK;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        if (result == CURLE_OK) return std::nullopt;
        if (abortReason_) return abortReason_;
        // libcurl gives up on a head past its size limit as if memory had run out.
        if (result == CURLE_OUT_OF_MEMORY && !responded_) return "the reply head is too long";
        return errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : std::string(curl_easy_strerror(result));
    }

    // The head is final unless it is interim (1xx) or a redirect that curl goes on to follow.
    bool headEnded() {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        const bool followed = status >= 300 && status < 400 && headHasLocation_;
        headHasLocation_ = false;
        if (followed) redirects_.push_back(redirectTarget());
        if ((status >= 100 && status < 200) || followed) return true;
        responded_ = true;
        const char* scheme = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_SCHEME, &scheme);
        const char* answeredBy = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &answeredBy);
        Response response{scheme != nullptr && startsWithIgnoringCase(scheme, "http"), static_cast<int>(status),
                          std::move(headerFields_), answeredBy != nullptr ? answeredBy : ""};
        response.redirects = std::move(redirects_);
        abortReason_ = receiver_->response(response);
        return !abortReason_;
    }

    // Where the redirect of the head just ended leads: its Location, resolved against the address
    // that gave it, as libcurl follows it.
    std::string redirectTarget() {
        std::string location;
        for (const auto& [name, value] : headerFields_)
            if (name.size() == 8 && startsWithIgnoringCase(name, "location")) location = value;
        const char* current = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
        const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
        char* resolved = nullptr;
        if (!url || current == nullptr || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
            curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
            curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK)
            return location;
        std::string target(resolved);
        curl_free(resolved);
        return target;
    }

    static std::size_t onHeader(char* bytes, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<Transfer*>(context);
        const std::size_t length = size * count;
        self.lastByte_ = std::chrono::steady_clock::now();
        if (self.responded_) return length;  // trailers
        const std::string_view line(bytes, length);
        if (line == "\r\n" || line == "\n") return self.headEnded() ? length : 0;
        constexpr std::string_view location = "location:";
        if (startsWithIgnoringCase(line, location) && !blank(line.substr(location.size()))) self.headHasLocation_ = true;
        self.addHeaderLine(line);
        return length;
    }

    // Each head starts with its status line, so the fields of an interim head or a followed
    // redirect are gone before the final head's arrive. A line that starts with white space
    // continues the field before it (the obsolete folding, passed on by curl as it came).
    void addHeaderLine(std::string_view line) {
        const auto trimmed = [](std::string_view text) {
            const auto first = text.find_first_not_of(" \t\r\n");
            if (first == std::string_view::npos) return std::string_view();
            return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
        };
        if (line.starts_with("HTTP/")) {
            headerFields_.clear();
        } else if (line.starts_with(' ') || line.starts_with('\t')) {
            if (headerFields_.empty() || blank(line)) return;
            std::string& value = headerFields_.back().second;
            if (!value.empty()) value += ' ';
            value += trimmed(line);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            headerFields_.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
        }
    }

    static std::size_t onWrite(char* bytes, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<Transfer*>(context);
        const std::size_t length = size * count;
        self.lastByte_ = std::chrono::steady_clock::now();
        if (self.cancelled_) {
            self.abortReason_ = cancelledError;
            return 0;
        }
        self.abortReason_ = self.receiver_->data(bytes, length);
        return self.abortReason_ ? 0 : length;
    }

    const Request request_;
    const Limits limits_;
    const std::string caFile_;
    const std::string userAgent_;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    CURLM* multi_ = nullptr;  // guarded by mutex_: the handle that cancel() wakes

    // Touched only by the thread in run().
    CURL* easy_ = nullptr;
    Receiver* receiver_ = nullptr;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastByte_;
    bool headHasLocation_ = false;
    bool responded_ = false;
    Response::Fields headerFields_;  // of the head being received
    std::vector<std::string> redirects_;  // the targets followed so far
    std::optional<std::string> proxy_;
    std::optional<std::string> abortReason_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

class BodyCollector final : public Receiver {
public:
    explicit BodyCollector(std::int64_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

    std::optional<std::string> response(const Response& response) override {
        head = response;
        return std::nullopt;
    }

    std::optional<std::string> data(const char* bytes, std::size_t length) override {
        if (maxBodyBytes_ >= 0 && body.size() + length > static_cast<std::uint64_t>(maxBodyBytes_)) {
            return "the body is longer than " + std::to_string(maxBodyBytes_) + " bytes";
        }
        body.append(bytes, length);
        return std::nullopt;
    }

    std::string body;
    std::optional<Response> head;

private:
    const std::int64_t maxBodyBytes_;
};

// Each task on a thread of its own, so a stalled request never holds up another.
class CurlSharedSession final : public SharedSession {
public:
    explicit CurlSharedSession(std::string caFile) : caFile_(std::move(caFile)) {}

    ~CurlSharedSession() override {
        {
            std::lock_guard lock(mutex_);
            for (auto& worker : workers_) worker.transfer->cancel();
        }
        for (auto& worker : workers_) worker.thread.join();
    }

    void dataTask(const Request& request, CompletionHandler completion) override {
        const Limits limits{request.timeoutInterval, request.deadline, request.headDeadline};
        auto transfer = std::make_shared<Transfer>(request, limits, caFile_);
        std::lock_guard lock(mutex_);
        workers_.remove_if([](Worker& worker) {
            if (worker.done) worker.thread.join();
            return worker.done;
        });
        Worker& worker = workers_.emplace_back();
        worker.transfer = transfer;
        worker.thread = std::thread([this, &worker, transfer, maxBody = request.maxBodyBytes,
                                     completion = std::move(completion)] {
            BodyCollector collector(maxBody);
            std::optional<std::string> error = transfer->run(collector);
            std::optional<std::string> body;
            if (!error) body = std::move(collector.body);
            completion(std::move(body), collector.head, std::move(error));
            std::lock_guard done(mutex_);
            worker.done = true;
        });
    }

private:
    struct Worker {
        std::shared_ptr<Transfer> transfer;
        std::thread thread;
        bool done = false;
    };

    const std::string caFile_;
    std::mutex mutex_;
    std::list<Worker> workers_;  // guarded by mutex_
};

class DelegateTask final : public DataTask, private Receiver {
public:
    DelegateTask(Request request, Limits limits, std::string caFile, DataDelegate& delegate)
        : transfer_(std::move(request), limits, std::move(caFile)), delegate_(delegate) {}

    void cancel() override { transfer_.cancel(); }

    // On the delegate queue: the whole transfer and its events, the completion last.
    void run() {
        const std::optional<std::string> error = transfer_.run(*this);
        delegate_.didCompleteWithError(*this, error);
    }

private:
    std::optional<std::string> response(const Response& response) override {
        if (delegate_.didReceiveResponse(*this, response) == ResponseDisposition::allow) return std::nullopt;
        return cancelledError;
    }

    std::optional<std::string> data(const char* bytes, std::size_t length) override {
        delegate_.didReceiveData(*this, bytes, length);
        return std::nullopt;
    }

    Transfer transfer_;
    DataDelegate& delegate_;
};

// What the queued operations share with the session; it outlives the session when an operation
// is still queued.
struct SessionState {
    std::mutex mutex;
    std::condition_variable ended;
    bool invalidated = false;
    bool detached = false;  // the session is gone: queued operations call no delegate
    std::list<std::shared_ptr<DelegateTask>> outstanding;
    std::vector<std::thread::id> runningOn;

    void cancelAll() {
        for (const auto& task : outstanding) task->cancel();
    }

    void run(const std::shared_ptr<DelegateTask>& task) {
        {
            std::lock_guard lock(mutex);
            if (detached) {
                outstanding.remove(task);
                return;
            }
            runningOn.push_back(std::this_thread::get_id());
        }
        task->run();
        {
            std::lock_guard lock(mutex);
            outstanding.remove(task);
            runningOn.erase(std::find(runningOn.begin(), runningOn.end(), std::this_thread::get_id()));
        }
        ended.notify_all();
    }
};

// Tasks that are queued when the session is invalidated still complete, with a cancellation
// error and without connecting. Each time limit is the smaller of the request's and the
// configuration's.
class CurlSession final : public Session {
public:
    CurlSession(const SessionConfiguration& configuration, DataDelegate& delegate, OperationQueue& queue,
                std::string caFile)
        : configuration_(configuration), delegate_(delegate), queue_(queue), caFile_(std::move(caFile)),
          state_(std::make_shared<SessionState>()) {}

    // Cancels every task and waits for a running one to deliver its completion, unless called
    // from within it; tasks still queued then call no delegate.
    ~CurlSession() override {
        std::unique_lock lock(state_->mutex);
        state_->invalidated = true;
        state_->detached = true;
        state_->cancelAll();
        const auto self = std::this_thread::get_id();
        state_->ended.wait(lock, [&] {
            return std::all_of(state_->runningOn.begin(), state_->runningOn.end(),
                               [self](std::thread::id id) { return id == self; });
        });
    }

    void dataTask(const Request& request) override {
        const Limits limits{std::min(request.timeoutInterval, configuration_.timeoutIntervalForRequest),
                            std::min(request.deadline, configuration_.timeoutIntervalForResource),
                            std::min(request.headDeadline, configuration_.timeoutIntervalForResource)};
        auto task = std::make_shared<DelegateTask>(request, limits, caFile_, delegate_);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->invalidated) return;
            state_->outstanding.push_back(task);
        }
        queue_.addOperation([state = state_, task] { state->run(task); });
    }

    void invalidateAndCancel() override {
        std::lock_guard lock(state_->mutex);
        state_->invalidated = true;
        state_->cancelAll();
    }

private:
    const SessionConfiguration configuration_;
    DataDelegate& delegate_;
    OperationQueue& queue_;
    const std::string caFile_;
    const std::shared_ptr<SessionState> state_;
};

class CurlHttp final : public Http {
public:
    explicit CurlHttp(const std::string& caFile) : caFile_(caFile), shared_(caFile) {}

    SharedSession& sharedSession() override { return shared_; }

    std::optional<std::string> proxyFor(const std::string& url) override { return proxyFromEnvironment(url); }

    std::unique_ptr<Session> makeEphemeralSession(const SessionConfiguration& configuration, DataDelegate& delegate,
                                                  OperationQueue& delegateQueue) override {
        return std::make_unique<CurlSession>(configuration, delegate, delegateQueue, caFile_);
    }

private:
    const std::string caFile_;
    CurlSharedSession shared_;
};

}  // namespace

std::unique_ptr<Http> makeCurlHttp(const std::string& caFile) {
    return std::make_unique<CurlHttp>(caFile);
}

}  // namespace platform
