// The guard of every native recursion of the package (the time module's
// walk, the codec's enriching writer): the interpreter's recursion limit,
// and the bounds of the calling thread's C stack, which hold even under a
// raised limit. Defined in common/recursion.cpp, compiled into each module.
//
// What differs between interpreter versions (how a level is counted) lives
// in compat.h (enter_level, leave_level); this file only measures the stack.
#pragma once

#include "common/compat.h"

#include <cstddef>

namespace keepa {

// Bytes of C stack the calling thread has left above its floor (the part
// kept for the interpreter to raise and report an error), seen from the
// caller's frame; 0 below the floor. Where the platform does not tell a
// thread's bounds, a value larger than any stack: the recursion limit
// alone then bounds a recursion.
std::size_t stack_left() noexcept;

// Guards one level of recursion: RecursionError "maximum recursion depth
// exceeded<where> (C stack exhausted)" below the stack's floor, else one
// level of the interpreter's count (RecursionError "maximum recursion
// depth exceeded<where>" at the limit). ok() is false with the error set.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) noexcept;
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        if (entered_) {
            compat::leave_level();
        }
    }
    bool ok() const noexcept { return entered_; }

private:
    bool entered_ = false;
};

}  // namespace keepa
