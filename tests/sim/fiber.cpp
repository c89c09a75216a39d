#include "tests/sim/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIM_FIBER_SANITIZED 1
#endif

namespace sim {
namespace {

// The sanitizers' frames are larger; the stages' deepest calls (the manifest's parser, the run log's
// formatting) fit in either with room to spare.
#if defined(SIM_FIBER_SANITIZED)
constexpr std::size_t stackSize = 1 << 20;
#else
constexpr std::size_t stackSize = 256 << 10;
#endif
const std::size_t guardSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Stacks are mapped once and kept: a run of thousands of seeds makes and ends fibers by the million.
// Each has an unmapped guard page below it, so an overflow faults instead of corrupting a neighbour.
std::vector<char*>& pool() {
    static std::vector<char*> stacks;
    return stacks;
}

char* takeStack() {
    if (!pool().empty()) {
        char* stack = pool().back();
        pool().pop_back();
        return stack;
    }
    void* mapped = ::mmap(nullptr, stackSize + guardSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED || ::mprotect(mapped, guardSize, PROT_NONE) != 0) {
        std::perror("simulate: a fiber's stack");
        std::abort();
    }
    return static_cast<char*>(mapped) + guardSize;
}

void giveBack(char* stack) {
#if defined(SIM_FIBER_SANITIZED)
    __asan_unpoison_memory_region(stack, stackSize);
#endif
    pool().push_back(stack);
}

}  // namespace

Fiber::Fiber(std::function<void()> body) : body_(std::move(body)) {}

Fiber::~Fiber() {
    if (started_ && !finished_) {
        std::fputs("simulate: a fiber was destroyed while it still ran\n", stderr);
        std::abort();
    }
    if (stack_) giveBack(stack_);
}

void Fiber::entry(unsigned high, unsigned low) {
    auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
    fiber->run();
}

void Fiber::run() {
#if defined(SIM_FIBER_SANITIZED)
    __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
    body_();
    body_ = nullptr;
    finished_ = true;
#if defined(SIM_FIBER_SANITIZED)
    __sanitizer_start_switch_fiber(nullptr, callerBottom_, callerSize_);
#endif
    ::setcontext(&caller_);
}

void Fiber::resume() {
    if (!started_) {
        started_ = true;
        stack_ = takeStack();
        ::getcontext(&context_);
        context_.uc_stack.ss_sp = stack_;
        context_.uc_stack.ss_size = stackSize;
        context_.uc_link = nullptr;
        const auto self = reinterpret_cast<std::uintptr_t>(this);
        ::makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
                      static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xffffffffU));
    }
#if defined(SIM_FIBER_SANITIZED)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_, stackSize);
#endif
    ::swapcontext(&caller_, &context_);
#if defined(SIM_FIBER_SANITIZED)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Fiber::suspend() {
#if defined(SIM_FIBER_SANITIZED)
    __sanitizer_start_switch_fiber(&fakeStack_, callerBottom_, callerSize_);
#endif
    ::swapcontext(&context_, &caller_);
#if defined(SIM_FIBER_SANITIZED)
    __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

}  // namespace sim
