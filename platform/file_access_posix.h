#pragma once

// What the POSIX file services share: opening without waiting, reading an item's attributes
// without asking a mount's driver, and reading a file's bytes at an offset. Linux only; the stages never include this.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/descriptor_posix.h"
#include "platform/files.h"

namespace platform::files::posix_detail {

int openRetryingInterrupts(const char* path, int flags, mode_t mode = 0);

// Reads the length bytes of the file open at descriptor that start at offset into into, with pread;
// how many it got: fewer only where the file ends sooner or the read fails.
std::size_t readFully(int descriptor, unsigned char* into, std::size_t length, std::int64_t offset);

// The attributes of the item at name in folder (a descriptor, or AT_FDCWD for a path), without
// following a link there. They come from what the kernel holds: the driver of a mount is never
// asked, so one that has stopped answering cannot make this wait. Nothing, with errno set, when
// they cannot be read.
std::optional<struct statx> attributesOf(int folder, const char* name, int flags = 0);

bool isMountRoot(const struct statx& attributes);

// Whether the item lies on the mount with this identifier; never where the kernel does not say.
bool isOnMount(const struct statx& attributes, std::uint64_t mount);

// Opens only a regular file, and never waits: without following a link at path, without blocking
// on a pipe with no writer or reader at the other end, and without opening a file mounted at path,
// whose driver could keep the open waiting. For writing, only a file with no other name: the writes
// would change it under that name too. Negative for anything else.
posix::Descriptor openRegularFile(const Path& path, int access);

}  // namespace platform::files::posix_detail
