// The C-stack bounds of the calling thread and the recursion guard built on
// them (common/recursion.h).
#include "common/recursion.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstdint>

namespace keepa {

namespace {

// The bounds of the calling thread's stack, where the platform tells them:
// false elsewhere.
bool thread_stack(std::uintptr_t* low, std::size_t* size) {
#if defined(__linux__) && defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return false;
    }
    void* base = nullptr;
    const bool found = pthread_attr_getstack(&attr, &base, size) == 0 && base && *size;
    pthread_attr_destroy(&attr);
    *low = reinterpret_cast<std::uintptr_t>(base);
    return found;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    *size = pthread_get_stacksize_np(self);
    *low = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) - *size;  // the address is the top
    return *size != 0;
#elif defined(_WIN32)
    ULONG_PTR lowest = 0;
    ULONG_PTR highest = 0;
    GetCurrentThreadStackLimits(&lowest, &highest);
    *low = static_cast<std::uintptr_t>(lowest);
    *size = static_cast<std::size_t>(highest - lowest);
    return *size != 0;
#else
    (void)low;
    (void)size;
    return false;
#endif
}

// The lowest address a guarded recursion may reach on the calling thread,
// read once per thread (a new thread starts with a new value, so a stack
// reused by a later thread is measured again); 1 when unknown.
thread_local std::uintptr_t t_stack_floor = 0;

std::uintptr_t stack_floor() noexcept {
    if (t_stack_floor != 0) {
        return t_stack_floor;
    }
    std::uintptr_t floor = 1;  // bounds unknown: no check
    std::uintptr_t low = 0;
    std::size_t size = 0;
    if (thread_stack(&low, &size)) {
        // Keep a quarter of the stack, at most 256 KiB, for the interpreter
        // to raise and report the error.
        std::size_t reserve = size / 4;
        if (reserve > (256u << 10)) {
            reserve = 256u << 10;
        }
#if PY_VERSION_HEX >= 0x030E0000
        // From 3.14 on the interpreter raises RecursionError for C recursion
        // below a bound of its own, two of its margins (2048 pointers, 4096
        // in a debug build) above the stack's end and its guard pages: the
        // floor stays above that bound, so that whatever runs at the
        // deepest level finds the stack the interpreter lets it use.
#ifdef Py_DEBUG
        constexpr std::size_t kInterpreterBound = 2 * 4096 * sizeof(void*) + (16u << 10);
#else
        constexpr std::size_t kInterpreterBound = 2 * 2048 * sizeof(void*) + (16u << 10);
#endif
        if (reserve < kInterpreterBound) {
            reserve = kInterpreterBound;
        }
#endif
        floor = low + reserve;
    }
    t_stack_floor = floor;
    return floor;
}

// The frame address is on the thread's own stack even where locals are not
// (an instrumented build may move them to a heap-allocated stack).
[[gnu::always_inline]] inline std::uintptr_t frame_here() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

}  // namespace

[[gnu::noinline]] std::size_t stack_left() noexcept {
    const std::uintptr_t here = frame_here();
    const std::uintptr_t floor = stack_floor();
    return here > floor ? static_cast<std::size_t>(here - floor) : 0;
}

RecursionGuard::RecursionGuard(const char* where) noexcept {
    if (frame_here() < stack_floor()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s (C stack exhausted)", where);
        return;
    }
    entered_ = compat::enter_level(where) == 0;
}

}  // namespace keepa
