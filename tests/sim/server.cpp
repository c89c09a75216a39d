/*
 * Scripts the replies a release server gives to download requests, faults included. answer sends a
 * request to manifest or image, which count it, check the outage and busy windows, look up a plan
 * item for that count and bend the honest reply to the item's fault. A reply is only data: a head,
 * delayed pieces, errors, and the extra requests and seconds attached to the fault. Counters and
 * windows live on between requests, and piece sizes draw from the shared generator, so the order
 * of requests shapes later replies.
 */
#include "tests/sim/server.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

const std::string signInPage =
    "<!DOCTYPE html><html><head><title>Sign in to the network</title></head><body><form method=\"post\">"
    "<p>Accept the terms of use to continue.</p><input type=\"submit\" value=\"Accept\"></form></body></html>\n";

std::string field(std::int64_t value) { return std::to_string(value); }

platform::Response headOf(int status, std::vector<std::pair<std::string, std::string>> fields) {
    return platform::Response{true, status, std::move(fields)};
}

// Size and digest are parameters so that a fault can misstate one while the rest stays right.
std::string manifestBody(std::int64_t size, const std::string& digest) {
    const Release& published = release();
    const std::string entry = "{\"name\": \"" + published.fileName + "\", \"size\": " + field(size) + ", \"sha256\": \"" +
                              digest + "\"}";
    return "{\"version\": \"" + published.version + "\", \"files\": {\"arm64\": " + entry + ", \"x86_64\": " + entry +
           "}}\n";
}

}  // namespace

// A piece without bytes of its own is a window onto the published image, which spares a copy. A
// pointer into its own bytes lasts only as long as the piece does.
const char* Reply::Piece::data() const {
    return bytes.empty() ? release().image.data() + imageOffset : bytes.data();
}

// std::stoll stops at the dash, so "bytes=4096-" gives 4096 and an end position is ignored. A
// value that doesn't begin with a number makes it throw.
std::int64_t rangeStart(const platform::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (name != "Range" || !value.starts_with("bytes=")) continue;
        return std::stoll(value.substr(6));
    }
    return 0;
}

Server::Server(const Plan& plan, Random& choices, std::function<void(const Item&)> fired)
    : plan_(plan), choices_(choices), fired_(std::move(fired)) {}

// The bounds compare enumerators, so the order of Fault decides which faults belong to a kind of
// request. Faults that strike a range are left out, as their key counts ranged requests instead.
const Item* Server::itemFor(int key, Fault first, Fault last) const {
    if (honest_) return nullptr;
    for (const Item& item : plan_.items)
        if (item.fault >= first && item.fault <= last && !strikesARange(item.fault) && item.key == key) return &item;
    return nullptr;
}

const Item* Server::rangedItemFor(int ranged) const {
    if (honest_) return nullptr;
    for (const Item& item : plan_.items)
        if (strikesARange(item.fault) && item.key == ranged) return &item;
    return nullptr;
}

Reply Server::answer(const platform::Request& request, double now) {
    if (request.url.ends_with("/latest.json")) return manifest(now);
    return image(rangeStart(request), now);
}

Reply Server::outage() {
    Reply reply;
    reply.headDelay = 0.05;
    reply.connectError = "Failed to connect to the server: Connection refused";
    reply.fault = downFault_;
    reply.window = Reply::Window::down;
    return reply;
}

void Server::addBytes(Reply& reply, const std::string& bytes) {
    Reply::Piece piece;
    piece.bytes = bytes;
    piece.length = bytes.size();
    piece.delay = static_cast<double>(bytes.size()) / plan_.bytesPerSecond;
    reply.pieces.push_back(std::move(piece));
}

// Covers from up to but not including to; an empty span adds nothing. With pieceSize 1000, a
// jitter of -500 gives 500, raised to 512, and the last piece shrinks to what is left. The floor
// keeps each round moving forward.
void Server::addBody(Reply& reply, std::int64_t from, std::int64_t to) {
    for (std::int64_t at = from; at < to;) {
        const std::int64_t jitter = choices_.between(-plan_.pieceSize / 2, plan_.pieceSize / 2);
        const std::int64_t length = std::min(std::max<std::int64_t>(plan_.pieceSize + jitter, 512), to - at);
        Reply::Piece piece;
        piece.imageOffset = at;
        piece.length = static_cast<std::size_t>(length);
        piece.delay = static_cast<double>(length) / plan_.bytesPerSecond;
        reply.pieces.push_back(std::move(piece));
        at += length;
    }
}

// The last position in Content-Range is inclusive: for size 1000 and start 400 the length is 600
// and the range 400-999/1000. A start at or past the end gets 416, which still tells the size.
Reply Server::honestImage(std::int64_t start) {
    const auto size = static_cast<std::int64_t>(release().image.size());
    Reply reply;
    if (start >= size) {
        reply.head = headOf(416, {{"Content-Range", "bytes */" + field(size)}, {"Content-Type", "text/html"}});
        addBytes(reply, "<html><body>416 Requested Range Not Satisfiable</body></html>\n");
        return reply;
    }
    if (start > 0) {
        reply.head = headOf(206, {{"Content-Type", "application/x-apple-diskimage"},
                                  {"Content-Length", field(size - start)},
                                  {"Content-Range", "bytes " + field(start) + "-" + field(size - 1) + "/" + field(size)}});
    } else {
        reply.head = headOf(200, {{"Content-Type", "application/x-apple-diskimage"}, {"Content-Length", field(size)}});
    }
    addBody(reply, start, size);
    return reply;
}

// What a busy server answers every request with, for as long as it said.
Reply Server::busy(double now) {
    Reply reply;
    // Rounded up so that a client that waits as told doesn't come back inside the window: 29.5
    // seconds left become 30.
    reply.head = headOf(busyStatus_, {{"Content-Type", "text/html"},
                                      {"Retry-After", field(static_cast<std::int64_t>(std::ceil(busyUntil_ - now)))}});
    addBytes(reply, "<html><body>busy</body></html>\n");
    reply.fault = busyFault_;
    reply.window = Reply::Window::busy;
    return reply;
}

Reply Server::manifest(double now) {
    // Counted before the windows are checked, so an item whose request falls into an outage or
    // busy spell is passed over.
    const int key = manifestRequests_++;
    if (now < downUntil_) return outage();
    if (now < busyUntil_) return busy(now);
    const Release& published = release();
    const auto size = static_cast<std::int64_t>(published.image.size());
    Reply reply;
    reply.head = headOf(200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}});
    const Item* item = itemFor(key, Fault::manifestError, Fault::manifestWrongDigest);
    std::string body = manifestBody(size, published.sha256);
    if (item) {
        fired_(*item);
        reply.fault = item;
        reply.extraRequests = 1;
        reply.extraSeconds = 10;
        switch (item->fault) {
        case Fault::manifestError:
            reply.head = headOf(item->a % 2 == 0 ? 404 : 500, {{"Content-Type", "text/html"}});
            body = "<html><body>error</body></html>\n";
            break;
        case Fault::manifestGarbage:
            body = item->a % 2 == 0 ? body.substr(0, body.size() / 2) : signInPage;
            break;
        case Fault::manifestStall:
            reply.headDelay = 25;
            reply.extraSeconds = 40;
            break;
        case Fault::manifestSizeLie:
            body = manifestBody(size + (item->a % 2 == 0 ? 1 : -1), published.sha256);
            reply.restartAllowed = true;
            reply.extraRequests = 3;
            break;
        case Fault::manifestWrongDigest:
            // Has the length and alphabet of a SHA-256 digest, so its form doesn't give it away.
            body = manifestBody(size, std::string(64, 'e'));
            reply.restartAllowed = true;
            reply.extraRequests = 3;
            break;
        default:
            break;
        }
    }
    addBytes(reply, body);
    return reply;
}

Reply Server::image(std::int64_t start, double now) {
    const int key = imageRequests_++;
    const auto size = static_cast<std::int64_t>(release().image.size());
    if (now < downUntil_) return outage();
    if (now < busyUntil_) return busy(now);
    // rangedRequests_ moves only for ranged requests outside the windows, unlike key. A range item
    // wins over an item for the same key, which then doesn't strike.
    const Item* item = start > 0 ? rangedItemFor(rangedRequests_++) : nullptr;
    if (!item) item = itemFor(key, Fault::cut, Fault::serverDown);
    if (!item) return honestImage(start);
    // The cases below alter this reply. A fault that can't apply returns a new honest one instead,
    // which draws piece sizes again, carries no fault and never reaches fired_.
    Reply reply = honestImage(start);
    reply.fault = item;
    reply.extraRequests = 1;
    reply.extraSeconds = 10;
    // With size 1000, start 400 and a 1300, remaining is 600 and inside is 400 + 100 = 500. When
    // remaining is 1 or less inside is start, which avoids a remainder by zero.
    const std::int64_t remaining = size - start;
    // A point inside what the honest reply would send, from the item's own parameter.
    const std::int64_t inside = remaining > 1 ? start + item->a % remaining : start;
    switch (item->fault) {
    // The head still promises everything up to the end, while the body stops at inside, which may
    // be start itself and so send nothing. A cut then reports an error; a stall stays silent.
    case Fault::cut:
    case Fault::stall: {
        if (start >= size) return honestImage(start);
        const std::int64_t end = inside;
        reply.pieces.clear();
        addBody(reply, start, end);
        if (item->fault == Fault::stall) {
            reply.silenceAtEnd = 3600;
            reply.extraSeconds = 40;
        } else {
            reply.endError = "transfer closed with " + field(size - end) + " bytes remaining to read";
        }
        break;
    }
    case Fault::serverError:
    case Fault::notFound: {
        const int status = item->fault == Fault::notFound ? 404 : (item->a % 3 == 0 ? 500 : item->a % 3 == 1 ? 502 : 503);
        reply.head = headOf(status, {{"Content-Type", "text/html"}});
        reply.pieces.clear();
        addBytes(reply, "<html><body>" + field(status) + "</body></html>\n");
        break;
    }
    case Fault::rangeRefused:
        reply.head = headOf(416, {{"Content-Range", "bytes */" + field(size)}, {"Content-Type", "text/html"}});
        reply.pieces.clear();
        addBytes(reply, "<html><body>416</body></html>\n");
        reply.restartAllowed = true;
        reply.extraRequests = 2;
        break;
    // For start 400 and a 50 in a larger image, the earlier start is 399 - 50 = 349 and the later
    // one 451; the clamps keep both inside the image.
    case Fault::wrongStart: {
        // Another start than asked: before it, at 0, or past it.
        const std::int64_t other = item->b % 3 == 0 ? 0 : item->b % 3 == 1 ? std::max<std::int64_t>(0, start - 1 - item->a % (start + 1)) : std::min(size - 1, start + 1 + item->a % 65536);
        // Start 0 moved to 0, or a later start clamped back to size - 1, can land on the start
        // asked for, which is no fault.
        if (other == start) return honestImage(start);
        reply.head = headOf(206, {{"Content-Type", "application/x-apple-diskimage"},
                                  {"Content-Length", field(size - other)},
                                  {"Content-Range", "bytes " + field(other) + "-" + field(size - 1) + "/" + field(size)}});
        reply.pieces.clear();
        addBody(reply, other, size);
        reply.restartAllowed = true;
        reply.extraRequests = 2;
        break;
    }
    // HTTP lets a server answer a ranged request with 200 and the whole body, so a client that
    // appends it to a partial file would duplicate the beginning.
    case Fault::ignoresRange:
        if (start == 0) return honestImage(start);
        reply.head = headOf(200, {{"Content-Type", "application/x-apple-diskimage"}, {"Content-Length", field(size)}});
        reply.pieces.clear();
        addBody(reply, 0, size);
        reply.restartAllowed = start > 0;
        break;
    case Fault::corruptByte: {
        if (start >= size) return honestImage(start);
        for (Reply::Piece& piece : reply.pieces) {
            if (inside < piece.imageOffset || inside >= piece.imageOffset + static_cast<std::int64_t>(piece.length)) continue;
            // The piece gets its own copy because all replies share the image. XOR with a nonzero
            // value always changes the byte; for a piece at 4096 and inside 4100 that is index 4.
            piece.bytes.assign(release().image, static_cast<std::size_t>(piece.imageOffset), piece.length);
            piece.bytes[static_cast<std::size_t>(inside - piece.imageOffset)] ^= 0x5a;
        }
        reply.corrupted.push_back(inside);
        reply.restartAllowed = true;
        reply.extraRequests = 2;
        break;
    }
    case Fault::lyingTotal: {
        if (start == 0 || start >= size) return honestImage(start);
        // Off by 1 to 4096 either way. With size 1000, start 400, a even and b 9, total is 1010
        // and the head claims 400-1009, 610 bytes, while the pieces still carry 600.
        const std::int64_t total = size + (item->a % 2 == 0 ? 1 : -1) * (1 + item->b % 4096);
        // A total lowered below start would otherwise give a range that ends before it begins.
        const std::int64_t last = std::max(start, total - 1);
        reply.head = headOf(206, {{"Content-Type", "application/x-apple-diskimage"},
                                  {"Content-Length", field(last - start + 1)},
                                  {"Content-Range", "bytes " + field(start) + "-" + field(last) + "/" + field(total)}});
        reply.restartAllowed = true;
        reply.extraRequests = 2;
        break;
    }
    case Fault::lyingLength: {
        if (start >= size) return honestImage(start);
        // With 600 bytes remaining and b 99, an even a claims 500 and sends just those, so length
        // and body agree; an odd a claims 700, sends 600 and ends with an error for the missing
        // 100.
        const std::int64_t claimed = std::max<std::int64_t>(1, remaining + (item->a % 2 == 0 ? -1 : 1) * (1 + item->b % 65536));
        for (auto& [name, value] : reply.head.headerFields)
            if (name == "Content-Length") value = field(claimed);
        if (claimed < remaining) {
            reply.pieces.clear();
            addBody(reply, start, start + claimed);
        } else {
            reply.endError = "transfer closed with " + field(claimed - remaining) + " bytes remaining to read";
        }
        reply.restartAllowed = true;
        reply.extraRequests = 2;
        break;
    }
    case Fault::signInPage:
        reply.head = headOf(200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", field(static_cast<std::int64_t>(signInPage.size()))}});
        reply.pieces.clear();
        addBytes(reply, signInPage);
        break;
    case Fault::compressedRange: {
        if (start == 0 || start >= size) return honestImage(start);
        // The compressed size is taken as seven tenths; Content-Range then counts positions in the
        // compressed stream, not in the image.
        const std::int64_t encoded = remaining * 7 / 10;
        reply.head = headOf(206, {{"Content-Type", "application/x-apple-diskimage"},
                                  {"Content-Encoding", "gzip"},
                                  {"Content-Length", field(encoded)},
                                  {"Content-Range", "bytes " + field(start) + "-" + field(start + encoded - 1) + "/" + field(size * 7 / 10)}});
        // What a decoder makes of a slice from the middle of a compressed stream: not the image.
        reply.pieces.clear();
        // At most 40000 bytes, filled with scrambled image bytes that are the same in every run;
        // the modulo keeps the index within the image.
        std::string decoded(static_cast<std::size_t>(std::min<std::int64_t>(remaining, 40000)), '\0');
        for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] = static_cast<char>(release().image[(i * 7 + 13) % release().image.size()] ^ 0x33);
        addBytes(reply, decoded);
        reply.restartAllowed = true;
        reply.extraRequests = 2;
        break;
    }
    // The head gives the compressed length while the pieces carry the decoded image, so more bytes
    // arrive than Content-Length says.
    case Fault::compressedWhole:
        reply.head = headOf(200, {{"Content-Type", "application/x-apple-diskimage"},
                                  {"Content-Encoding", "gzip"},
                                  {"Content-Length", field(size * 7 / 10)}});
        reply.pieces.clear();
        addBody(reply, 0, size);
        reply.restartAllowed = start > 0;
        reply.extraRequests = 2;
        break;
    case Fault::retryAfter: {
        // Between 30 and 599 whole seconds: a 600 gives 60. Until busyUntil_, manifest and image
        // requests alike get busy's reply.
        const double seconds = static_cast<double>(30 + item->a % 570);
        busyUntil_ = now + seconds;
        busyStatus_ = item->b % 2 == 0 ? 503 : 429;
        busyFault_ = item;
        reply.head = headOf(busyStatus_, {{"Content-Type", "text/html"}, {"Retry-After", field(static_cast<std::int64_t>(seconds))}});
        reply.pieces.clear();
        addBytes(reply, "<html><body>busy</body></html>\n");
        reply.extraRequests = 2;
        reply.extraSeconds = seconds + 10;
        break;
    }
    // Only the head is late, by 120 to 7319 seconds; the honest body follows unchanged.
    case Fault::trickledHead:
        reply.headDelay = static_cast<double>(120 + item->a % 7200);
        reply.headTrickles = true;
        reply.extraSeconds = 70;
        break;
    // Content-Length grows with the extra bytes and so matches what arrives; in a ranged reply
    // Content-Range still tells the true span.
    case Fault::overlong: {
        const std::string extra(static_cast<std::size_t>(1 + item->a % 5000), 'x');
        for (auto& [name, value] : reply.head.headerFields)
            if (name == "Content-Length") value = field(std::stoll(value) + static_cast<std::int64_t>(extra.size()));
        addBytes(reply, extra);
        reply.pastTheEnd = true;
        reply.restartAllowed = true;
        reply.extraRequests = 2;
        break;
    }
    case Fault::serverDown: {
        const double seconds = static_cast<double>(10 + item->a % 300);
        downUntil_ = now + seconds;
        downFault_ = item;
        reply = outage();
        reply.fault = item;
        // Sets the request that began the outage apart from later ones, which keep Window::down.
        reply.window = Reply::Window::none;
        // A 40-second outage gives 40 / 4 + 3 = 13.
        reply.extraRequests = static_cast<int>(seconds / 4) + 3;
        reply.extraSeconds = seconds + 10;
        break;
    }
    default:
        break;
    }
    fired_(*item);
    return reply;
}

}  // namespace sim
