#pragma once

// A read-only mapping of a window of a file. Linux only; the stages never include this.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform::posix {

inline std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// A private read-only mapping of a window of a file, unmapped when destroyed; empty when the
// window could not be mapped. The file must not shrink below the window while it is mapped: a
// mapped page past the end of a file faults when it is touched.
class Mapping {
public:
    Mapping() = default;
    // With populate, the page tables of the whole window are filled in now rather than page by
    // page as the window is read.
    Mapping(int descriptor, std::int64_t offset, std::size_t length, bool populate) {
        const std::size_t lead = static_cast<std::size_t>(offset) % pageSize();
        const off_t start = static_cast<off_t>(offset) - static_cast<off_t>(lead);
        const int flags = MAP_PRIVATE | (populate ? MAP_POPULATE : 0);
        void* base = ::mmap(nullptr, lead + length, PROT_READ, flags, descriptor, start);
        if (base == MAP_FAILED) return;
        base_ = base;
        mappedLength_ = lead + length;
        offset_ = offset;
        length_ = length;
    }
    ~Mapping() {
        if (base_) ::munmap(base_, mappedLength_);
    }
    Mapping(Mapping&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)),
          mappedLength_(std::exchange(other.mappedLength_, 0)),
          offset_(std::exchange(other.offset_, 0)),
          length_(std::exchange(other.length_, 0)) {}
    Mapping& operator=(Mapping other) noexcept {
        std::swap(base_, other.base_);
        std::swap(mappedLength_, other.mappedLength_);
        std::swap(offset_, other.offset_);
        std::swap(length_, other.length_);
        return *this;
    }

    explicit operator bool() const { return base_ != nullptr; }
    bool isWindow(std::int64_t offset, std::size_t length) const {
        return base_ && offset_ == offset && length_ == length;
    }
    const unsigned char* bytes() const {
        return static_cast<const unsigned char*>(base_) + (mappedLength_ - length_);
    }

private:
    void* base_ = nullptr;
    std::size_t mappedLength_ = 0;
    std::int64_t offset_ = 0;
    std::size_t length_ = 0;
};

}  // namespace platform::posix
