#pragma once

#include <optional>

#include "platform/files.h"
#include "platform/sha256.h"

namespace platform::files {

// The SHA-256 of a file worked out while this process wrote it, so that checking a download does
// not read the whole file again once its last byte has landed.
//
// Threads. Each WriteHandle that can read its file back starts one thread of its own, the follower,
// which reads the file behind the writes (first the bytes it held when it was opened, then each byte
// appended) and hashes them; it also starts writeback of what it has hashed. The handle's calls
// never wait for it. Closing the handle keeps its follower (one is kept in the whole process) until
// a handle opens the same file again or another handle is closed, which stops its thread and joins
// it; the process's exit does the same. The thread closes its descriptor of the file once it has its
// answer. writtenDigest may be called from any thread.
//
// Rules. The answer is the digest of every byte from 0 to the end of the file, given only when the
// file is still exactly as the handle closed last left it: the same item, with the same size and the
// same modification and change times.
//
// When the file changes under it:
// - through the handle itself: a seek back and a write, or a truncate below what was hashed, starts
//   the hash over from byte 0; a write past the end that leaves a gap means no answer;
// - after the handle closed, in any way (a byte appended or rewritten, a copy renamed over it): no
//   answer, as its times or its item differ;
// - cut by another process while the handle is open: the follower's read comes up short, nothing
//   faults, and there is no answer; whoever asks reads the file itself, as it is now.
// Bytes that another process rewrites in place while the handle is open, once the follower has read
// them, are not seen, as they would not be by any check made before the file is used; the folders
// the installer writes in are the user's alone.

// Waits for the follower of the WriteHandle closed last to reach the end of the regular file at
// path, and gives its digest. Nothing when that handle was not this file's, when the file has
// changed since, or when the follower could not read every byte of it; whoever asks then reads the
// file itself.
std::optional<Sha256::Digest> writtenDigest(const Path& path);

}  // namespace platform::files
