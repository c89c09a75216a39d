#include "platform/digest_follower_posix.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/file_access_posix.h"

namespace platform::posix {

namespace {

bool sameTime(const timespec& first, const timespec& second) {
    return first.tv_sec == second.tv_sec && first.tv_nsec == second.tv_nsec;
}

}  // namespace

std::optional<FileState> FileState::of(int descriptor) {
    struct stat attributes {};
    if (::fstat(descriptor, &attributes) != 0) return std::nullopt;
    return FileState{attributes.st_dev, attributes.st_ino, attributes.st_size, attributes.st_mtim,
                     attributes.st_ctim};
}

bool FileState::operator==(const FileState& other) const {
    return isSameItem(other) && size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

DigestFollower::DigestFollower(Descriptor reader, std::int64_t known)
    : reader_(std::move(reader)),
      writerKnown_(known),
      known_(known),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

void DigestFollower::forgetFrom(std::int64_t length) {
    known_ = length;
    if (std::max(hashed_, readingTo_) > length) restart_ = true;
}

// Appending, the common case, needs nothing here: only a write below the known end changes bytes
// that may be in the hash already.
void DigestFollower::beforeWrite(std::int64_t position) {
    if (position >= writerKnown_) return;
    writerKnown_ = position;
    std::lock_guard lock(mutex_);
    forgetFrom(position);
}

// Bytes written past the known end, leaving a gap, are not followed: the file's content is then no
// longer known from byte 0 to its end, and no digest is given for it.
void DigestFollower::afterWrite(std::int64_t position, std::size_t length) {
    if (position != writerKnown_ || length == 0) return;
    writerKnown_ += static_cast<std::int64_t>(length);
    std::lock_guard lock(mutex_);
    known_ = writerKnown_;
    if (waiting_ && pending() >= batchSize) work_.notify_one();
}

// A read racing the cut comes up short or reads bytes about to go; either way the hash starts over.
void DigestFollower::beforeTruncate(std::int64_t length) {
    if (length >= writerKnown_) return;
    writerKnown_ = length;
    std::lock_guard lock(mutex_);
    forgetFrom(length);
}

void DigestFollower::close(const FileState& state) {
    {
        std::lock_guard lock(mutex_);
        closedState_ = state;
    }
    work_.notify_one();
}

std::optional<Sha256::Digest> DigestFollower::digestFor(const FileState& now) {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return done_; });
    if (!digest_ || !closedState_ || !(*closedState_ == now) || known_ != now.size) return std::nullopt;
    return digest_;
}

void DigestFollower::run(std::stop_token stop) {
    try {
        follow(stop);
    } catch (const std::exception&) {
        // SHA-256 could not be started or the buffer had no memory: no digest, and whoever asks
        // hashes the file itself.
    }
    // The answer needs the file no more; held open, a removed file would keep its disk space.
    reader_.reset();
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    settled_.notify_all();
}

void DigestFollower::follow(const std::stop_token& stop) {
    std::vector<unsigned char> buffer(readSize);
    std::optional<Sha256> hash;
    std::int64_t writebackFrom = 0;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (restart_ || !hash) {
            restart_ = false;
            hashed_ = 0;
            writebackFrom = 0;
            lock.unlock();
            hash.emplace();
            lock.lock();
            continue;
        }
        const std::int64_t available = known_ - hashed_;
        const bool closed = closedState_.has_value();
        if (closed && available == 0) {
            digest_ = hash->finalize();
            return;
        }
        if (available < batchSize && !closed) {
            waiting_ = true;
            work_.wait(lock, stop, [this] { return closedState_ || pending() >= batchSize; });
            waiting_ = false;
            continue;
        }
        const std::int64_t start = hashed_;
        const std::int64_t length = std::min(available, batchSize);
        readingTo_ = start + length;
        lock.unlock();
        const Read outcome = hashRange(*hash, buffer, start, length, stop);
        if (outcome == Read::whole) startWriteback(start + length, writebackFrom);
        lock.lock();
        readingTo_ = 0;
        // Short of what the writer wrote, and not because the writer itself cut the file: another
        // process did, and no digest can be had.
        if (outcome == Read::stopped || (outcome == Read::incomplete && !restart_)) return;
        if (!restart_) hashed_ = start + length;
    }
}

DigestFollower::Read DigestFollower::hashRange(Sha256& hash, std::vector<unsigned char>& buffer, std::int64_t start,
                                               std::int64_t length, const std::stop_token& stop) {
    const std::int64_t end = start + length;
    for (std::int64_t at = start; at < end;) {
        if (stop.stop_requested()) return Read::stopped;
        const auto asked = static_cast<std::size_t>(std::min<std::int64_t>(end - at, static_cast<std::int64_t>(buffer.size())));
        const std::size_t got = files::posix_detail::readFully(reader_.get(), buffer.data(), asked, at);
        if (got < asked) return Read::incomplete;
        hash.update(buffer.data(), got);
        at += static_cast<std::int64_t>(got);
    }
    return Read::whole;
}

// Writeback is advice to the kernel, so its failures are ignored: the writer's flush is what makes
// the bytes durable.
void DigestFollower::startWriteback(std::int64_t hashedTo, std::int64_t& writebackFrom) {
    const std::int64_t writebackTo = hashedTo / writebackWindow * writebackWindow;
    if (writebackTo <= writebackFrom) return;
    ::sync_file_range(reader_.get(), writebackFrom, writebackTo - writebackFrom, SYNC_FILE_RANGE_WRITE);
    writebackFrom = writebackTo;
}

namespace {

// The one kept follower, with the item it follows. A follower dropped from here is stopped and
// joined outside the lock, once no one waits on it any more.
class KeptFollower {
public:
    // SHA-256 is started once before this object is complete, so that the library's own clean-up at
    // exit runs after this object's destructor has stopped the follower thread that uses it.
    KeptFollower() { Sha256 started; }

    void keep(std::shared_ptr<DigestFollower> follower, const FileState& state) {
        std::shared_ptr<DigestFollower> dropped;
        std::lock_guard lock(mutex_);
        dropped = std::exchange(follower_, std::move(follower));
        item_ = state;
    }

    void forget(const FileState& item) {
        std::shared_ptr<DigestFollower> dropped;
        std::lock_guard lock(mutex_);
        if (follower_ && item_.isSameItem(item)) dropped = std::move(follower_);
    }

    std::shared_ptr<DigestFollower> find(const FileState& item) {
        std::lock_guard lock(mutex_);
        return follower_ && item_.isSameItem(item) ? follower_ : nullptr;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<DigestFollower> follower_;
    FileState item_;
};

KeptFollower& kept() {
    static KeptFollower follower;
    return follower;
}

}  // namespace

void keepFollower(std::shared_ptr<DigestFollower> follower, const FileState& state) {
    kept().keep(std::move(follower), state);
}

void forgetFollower(const FileState& item) { kept().forget(item); }

std::optional<Sha256::Digest> followedDigest(const FileState& now) {
    const std::shared_ptr<DigestFollower> follower = kept().find(now);
    return follower ? follower->digestFor(now) : std::nullopt;
}

}  // namespace platform::posix
