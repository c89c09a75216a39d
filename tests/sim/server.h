#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "tests/sim/plan.h"
#include "tests/sim/random.h"
#include "tests/sim/release.h"

namespace sim {

// What the server does with one request, as the platform's URL loading sees it: a head after a
// while, then pieces of the decoded body, then an end.
struct Reply {
    struct Piece {
        double delay = 0;                // seconds of silence before it
        std::int64_t imageOffset = -1;   // where its bytes lie in the image; -1 for other bytes
        std::string bytes;               // its own bytes, when they are not the image's as they are
        std::size_t length = 0;
        const char* data() const;
    };
    double headDelay = 0.02;
    bool headTrickles = false;  // bytes of the head keep coming, never 30 s apart
    std::optional<std::string> connectError;
    platform::Response head{true, 200, {}};
    std::vector<Piece> pieces;
    double silenceAtEnd = 0;
    std::optional<std::string> endError;  // after the pieces: the connection drops with this

    const Item* fault = nullptr;  // the fault that shaped it
    // A reply made by a window a fault opened earlier: the server down, or busy with a Retry-After.
    enum class Window { none, down, busy } window = Window::none;
    // The bytes it brings make fetching what was held already a legitimate choice: the server
    // itself started over, or what it sent cannot be the image.
    bool restartAllowed = false;
    // Image offsets whose bytes it changed.
    std::vector<std::int64_t> corrupted;
    bool pastTheEnd = false;  // it sends bytes beyond the image's end
    // What the fault may cost a run: more requests, more seconds.
    int extraRequests = 0;
    double extraSeconds = 0;
};

// The download server: the release's manifest and image, honest unless the plan says otherwise for
// the request at hand. One server for every launch of a seed; requests are counted across them.
class Server {
public:
    Server(const Plan& plan, Random& choices, std::function<void(const Item&)> fired);

    Reply answer(const platform::Request& request, double now);
    // From now on every request is answered honestly.
    void beHonest() { honest_ = true; }
    int manifestRequests() const { return manifestRequests_; }
    int imageRequests() const { return imageRequests_; }

private:
    Reply manifest(double now);
    Reply image(std::int64_t start, double now);
    Reply honestImage(std::int64_t start);
    void addBody(Reply& reply, std::int64_t from, std::int64_t to);
    void addBytes(Reply& reply, const std::string& bytes);
    const Item* itemFor(int key, Fault first, Fault last) const;
    const Item* rangedItemFor(int ranged) const;
    Reply outage();
    Reply busy(double now);

    const Plan& plan_;
    Random& choices_;
    std::function<void(const Item&)> fired_;
    bool honest_ = false;
    int manifestRequests_ = 0;
    int imageRequests_ = 0;
    int rangedRequests_ = 0;
    // A window in which every request fails at once, and one in which image requests get 503s.
    double downUntil_ = -1;
    double busyUntil_ = -1;
    int busyStatus_ = 503;
    const Item* busyFault_ = nullptr;
    const Item* downFault_ = nullptr;
};

// The start of a request's "Range: bytes=N-", or 0.
std::int64_t rangeStart(const platform::Request& request);

}  // namespace sim
