#pragma once

// The SHA-256 of a file worked out behind its writer. Linux only; the stages never include this.
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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

// A thread that hashes a file while a WriteHandle writes it, reading the file's own bytes back (from
// the page cache, as mapped windows of windowSize, in order) up to the end of what is known to be
// the file's content from byte 0: at first the bytes it held when it was opened, then every byte
// the writer appends. When the writer changes bytes already hashed (it moves back and writes, or
// truncates below them), the hash starts over from byte 0. It also starts writeback of every
// writebackWindow bytes it has hashed, so that the writer never waits for that.
//
// The writer's calls (before..., after..., close) come from one thread at a time: the writer's.
// digestFor may be called from any thread once close has been called.
class DigestFollower {
public:
    static constexpr std::size_t windowSize = 1 << 20;
    static constexpr std::int64_t writebackWindow = 8 << 20;

    // Follows the file open for reading at reader, whose first `known` bytes are its content now.
    // Throws std::system_error when no thread can be started.
    DigestFollower(Descriptor reader, std::int64_t known);
    // Stops at the next window and joins the thread.
    ~DigestFollower();
    DigestFollower(const DigestFollower&) = delete;
    DigestFollower& operator=(const DigestFollower&) = delete;

    // The writer is about to write at position.
    void beforeWrite(std::int64_t position);
    // The writer's bytes at [position, position + length) have landed.
    void afterWrite(std::int64_t position, std::size_t length);
    // The writer is about to cut the file to length: returns once no window reaches past it.
    void beforeTruncate(std::int64_t length);
    // The writer has finished; state is the file as it left it.
    void close(const FileState& state);

    // Waits until every byte the writer left has been hashed, or the follower has given up. The
    // digest when it is of the whole file as the writer left it and the file is still in exactly
    // that state (now); nothing otherwise.
    std::optional<Sha256::Digest> digestFor(const FileState& now);

private:
    void run();
    void follow();
    // Hashes the window at [start, start + length) into hash; false when it cannot be mapped.
    bool hashWindow(Sha256& hash, std::int64_t start, std::size_t length, std::int64_t& writebackFrom);
    // Under the lock: only the first `length` bytes are known now.
    void forgetFrom(std::int64_t length);

    Descriptor reader_;  // the thread's alone; closed once it has finished
    std::int64_t writerKnown_;  // the writer's own copy of known_, read without the lock

    std::mutex mutex_;
    std::condition_variable work_;     // the thread waits here for more to hash, the end, or stop
    std::condition_variable settled_;  // a window ended, or the thread finished
    std::int64_t known_;               // bytes from 0 that are the file's content
    std::int64_t hashed_ = 0;          // bytes from 0 in the hash
    std::int64_t windowEnd_ = 0;       // end of the window being hashed; 0 when none
    bool restart_ = false;             // bytes in the hash have changed
    bool waiting_ = false;             // the thread waits on work_
    bool stopping_ = false;
    bool done_ = false;  // the thread has finished: with a digest, or without one
    std::optional<FileState> closedState_;
    std::optional<Sha256::Digest> digest_;
    std::thread thread_;  // last: it starts once everything above is set
};

// The follower of the most recently closed WriteHandle, kept to answer for its file.
void keepFollower(std::shared_ptr<DigestFollower> follower, const FileState& state);
// Drops a kept follower of that item: it is being written again.
void forgetFollower(const FileState& item);
// The kept follower's digest for the file in state now (see DigestFollower::digestFor); nothing
// when no follower of that item is kept.
std::optional<Sha256::Digest> followedDigest(const FileState& now);

}  // namespace platform::posix
