#pragma once

// The SHA-256 of a file worked out behind its writer. Linux only; the stages never include this.
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/descriptor_posix.h"
#include "platform/sha256.h"

namespace platform::posix {

// One state of one file: the same item (device and inode) with the same size, not written to or
// changed in any other way since: every write, truncation or change of attributes gives the file
// new modification or change times, to the file system's granularity of time.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static std::optional<FileState> of(int descriptor);
    bool isSameItem(const FileState& other) const { return device == other.device && inode == other.inode; }
    bool operator==(const FileState& other) const;
};

// A thread that hashes a file while a WriteHandle writes it, reading the file's own bytes back in
// order (pread into one buffer of its own, from the page cache) up to the end of what is known to
// be the file's content from byte 0: at first the bytes it held when it was opened, then every
// byte the writer appends. When the writer changes bytes already hashed (it moves back and writes,
// or truncates below them), the hash starts over from byte 0. It also starts writeback of every
// writebackWindow bytes it has hashed, so that the writer never waits for that. A read that comes
// up short of what is known (another process cut the file) ends the hashing without a digest.
//
// The writer's calls (before..., after..., close) come from one thread at a time: the writer's;
// none of them waits for the thread. digestFor may be called from any thread once close has been
// called.
class DigestFollower {
public:
    // The thread wakes for a batch of this many new bytes, or for the end.
    static constexpr std::int64_t batchSize = 1 << 20;
    // Each read; small enough that the bytes are still in the processor's cache when hashed.
    static constexpr std::size_t readSize = 256 << 10;
    static constexpr std::int64_t writebackWindow = 8 << 20;

    // Follows the file open for reading at reader, whose first `known` bytes are its content now.
    // Throws std::system_error when no thread can be started.
    DigestFollower(Descriptor reader, std::int64_t known);
    // Stops at the next read and joins the thread.
    ~DigestFollower() = default;
    DigestFollower(const DigestFollower&) = delete;
    DigestFollower& operator=(const DigestFollower&) = delete;

    // The writer is about to write at position.
    void beforeWrite(std::int64_t position);
    // The writer's bytes at [position, position + length) have landed.
    void afterWrite(std::int64_t position, std::size_t length);
    // The writer is about to cut the file to length.
    void beforeTruncate(std::int64_t length);
    // The writer has finished; state is the file as it left it.
    void close(const FileState& state);

    // Waits until every byte the writer left has been hashed, or the follower has given up. The
    // digest when it is of the whole file as the writer left it and the file is still in exactly
    // that state (now); nothing otherwise.
    std::optional<Sha256::Digest> digestFor(const FileState& now);

private:
    // How a range of the file was read: every byte of it, fewer (the file ended sooner, or the
    // read failed), or not to its end because the thread was asked to stop.
    enum class Read { whole, incomplete, stopped };

    void run(std::stop_token stop);
    void follow(const std::stop_token& stop);
    // Hashes the file's bytes at [start, start + length) into hash, through buffer.
    Read hashRange(Sha256& hash, std::vector<unsigned char>& buffer, std::int64_t start, std::int64_t length,
                   const std::stop_token& stop);
    // Starts writeback of the whole writeback windows below hashedTo not yet started.
    void startWriteback(std::int64_t hashedTo, std::int64_t& writebackFrom);
    // Under the lock: only the first `length` bytes are known now.
    void forgetFrom(std::int64_t length);
    // Under the lock: the known bytes not in the hash.
    std::int64_t pending() const { return known_ - (restart_ ? 0 : hashed_); }

    Descriptor reader_;  // the thread's alone; closed once it has finished
    std::int64_t writerKnown_;  // the writer's own copy of known_, read without the lock

    std::mutex mutex_;
    std::condition_variable_any work_;  // the thread waits here for more to hash, the end, or stop
    std::condition_variable settled_;   // the thread has finished
    std::int64_t known_;                // bytes from 0 that are the file's content
    std::int64_t hashed_ = 0;           // bytes from 0 in the hash
    std::int64_t readingTo_ = 0;        // end of the range being read; 0 when none
    bool restart_ = false;              // bytes in the hash have changed
    bool waiting_ = false;              // the thread waits on work_
    bool done_ = false;  // the thread has finished: with a digest, or without one
    std::optional<FileState> closedState_;
    std::optional<Sha256::Digest> digest_;
    std::jthread thread_;  // last: it starts once everything above is set, and stops first
};

// The follower of the most recently closed WriteHandle, kept to answer for its file.
void keepFollower(std::shared_ptr<DigestFollower> follower, const FileState& state);
// Drops a kept follower of that item: it is being written again.
void forgetFollower(const FileState& item);
// The kept follower's digest for the file in state now (see DigestFollower::digestFor); nothing
// when no follower of that item is kept.
std::optional<Sha256::Digest> followedDigest(const FileState& now);

}  // namespace platform::posix
