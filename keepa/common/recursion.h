// The guard of every native recursion of the package (the time module's
// walk, the codec's enriching writer): the interpreter's recursion limit,
// and the bounds of the calling thread's C stack, which hold even under a
// raised limit. Defined in common/recursion.cpp, compiled into each module.
//
// What differs between interpreter versions (how a level is counted) lives
// in compat.h (enter_level, leave_level); this file measures the stack.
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

// Whether the interpreter can render a container `levels` deep as text
// (the repr of nested lists and dicts) from here without RecursionError:
// within its C recursion count up to 3.13, within the C stack from 3.14 on,
// where a level of that rendering takes well under kRenderStackPerLevel
// bytes and the guard's floor lies above the interpreter's own bound.
constexpr std::size_t kRenderStackPerLevel = 1024;
constexpr std::size_t kRenderStackBase = 16384;
inline bool render_levels_available(int levels) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    const std::size_t left = stack_left();
    return left > kRenderStackBase &&
           (left - kRenderStackBase) / kRenderStackPerLevel > static_cast<std::size_t>(levels);
#else
    return compat::c_levels_available(levels);
#endif
}

// Guards one level of recursion: RecursionError "maximum recursion depth
// exceeded<where> (C stack exhausted)" below the stack's floor, else one
// level of the interpreter's count (RecursionError "maximum recursion
// depth exceeded<where>" at the limit). ok() is false with the error set.
// Trust rule 10 in ARCHITECTURE.md.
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
