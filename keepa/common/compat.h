// Small, named shims over the parts of the C API that differ between the
// CPython versions the module builds for (3.10 to 3.15). Everything else in
// the module uses the stable spelling of the API.
#pragma once

#include "common/ref.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keepa::compat {

// The conversions hold Unix times in milliseconds, and the products that
// make them, in a long (and new_int takes one of 64 bits apart in digits).
static_assert(sizeof(long) == 8, "a long of 64 bits is assumed");

// Whether the interpreter tells of changes to a dict through dict watchers
// (3.12 on: 3.14 removed the version tag, which 3.12 deprecated).
#define KEEPA_DICT_WATCHERS (PY_VERSION_HEX >= 0x030C0000)

#if !KEEPA_DICT_WATCHERS
// The version tag of a dict (PEP 509): changes whenever the dict changes.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// The value of an exact int small enough to be held in one internal digit
// (below 2**30 in magnitude), read in place; false for a larger one.
inline bool compact_int(PyObject* v, long* out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    auto* number = reinterpret_cast<PyLongObject*>(v);
    if (!PyUnstable_Long_IsCompact(number)) {
        return false;
    }
    *out = static_cast<long>(PyUnstable_Long_CompactValue(number));
    return true;
#else
    const Py_ssize_t size = Py_SIZE(v);
    if (size < -1 || size > 1) {
        return false;
    }
    *out = static_cast<long>(size) * static_cast<long>(reinterpret_cast<PyLongObject*>(v)->ob_digit[0]);
    return true;
#endif
}

// One level of the walk's recursion, counted as the interpreter counts a
// call of a Python function, against sys.getrecursionlimit(). Up to 3.11
// that is the one counter that C recursion shares; 3.12 split off a fixed C
// limit, which would cap the walk far below the recursion limit. From 3.14
// on the interpreter bounds C recursion by the C stack alone
// (Py_EnterRecursiveCall checks the stack's address against the bounds it
// keeps for the thread): that check is made too, under the stack bound of
// the guard (common/recursion.h), which keeps clear of the interpreter's.
inline int enter_level(const char* where) {
#if PY_VERSION_HEX >= 0x030C0000
#if PY_VERSION_HEX >= 0x030E0000
    if (Py_EnterRecursiveCall(where) != 0) {
        return -1;
    }
#endif
    PyThreadState* state = PyThreadState_Get();
    if (state->py_recursion_remaining-- <= 0) {
        ++state->py_recursion_remaining;
#if PY_VERSION_HEX >= 0x030E0000
        Py_LeaveRecursiveCall();
#endif
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return -1;
    }
    return 0;
#else
    return Py_EnterRecursiveCall(where);
#endif
}

inline void leave_level() {
#if PY_VERSION_HEX >= 0x030C0000
    ++PyThreadState_Get()->py_recursion_remaining;
#if PY_VERSION_HEX >= 0x030E0000
    Py_LeaveRecursiveCall();
#endif
#else
    Py_LeaveRecursiveCall();
#endif
}

// Whether rendering a container as text, which takes `levels` levels of
// the interpreter's C recursion count, would stay within it: on 3.12 and
// 3.13 (up to 3.11 the walk has already taken those levels of the same
// count; from 3.14 on there is no count, and the C stack decides:
// common/recursion.h).
inline bool c_levels_available(int levels) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    return PyThreadState_Get()->c_recursion_remaining > levels;
#else
    (void)levels;
    return true;
#endif
}

// A new int of the value, indistinguishable from what PyLong_FromLong makes
// of it. A value held in two internal digits (2**30 <= |v| < 2**60, where
// Unix seconds and milliseconds of plausible times lie) is made here with
// the allocation and initialisation of the interpreter's own constructor,
// without its size checks and the loop that counts digits; any other value,
// the shared small ints among them, is PyLong_FromLong's. ints have no free
// list up to 3.13: the interpreter takes their memory from PyObject_Malloc
// and PyLong_Type frees it with PyObject_Free.
inline PyObject* new_int(long v) noexcept {
#if PYLONG_BITS_IN_DIGIT == 30
    const unsigned long magnitude = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    if ((magnitude >> 30) != 0 && (magnitude >> 60) == 0) {
#if PY_VERSION_HEX >= 0x030C0000
        constexpr size_t bytes = offsetof(PyLongObject, long_value.ob_digit) + 2 * sizeof(digit);
#else
        constexpr size_t bytes = offsetof(PyLongObject, ob_digit) + 2 * sizeof(digit);
#endif
        auto* number = static_cast<PyLongObject*>(PyObject_Malloc(bytes));
        if (!number) {
            PyErr_NoMemory();
            return nullptr;
        }
        auto* object = reinterpret_cast<PyObject*>(number);
#if PY_VERSION_HEX >= 0x030C0000
        // the tag holds the digit count above the sign bits (0 for a
        // positive value, 2 for a negative one); then type and reference
        // count are set as the interpreter's own constructor sets them
        // (PyObject_Init of a static type: no reference to the type), and
        // _Py_NewReference tells tracemalloc and any reference tracer of
        // the new object, complete by then
        number->long_value.lv_tag =
            (static_cast<uintptr_t>(2) << _PyLong_NON_SIZE_BITS) | static_cast<uintptr_t>(v < 0 ? 2 : 0);
        number->long_value.ob_digit[0] = static_cast<digit>(magnitude & PyLong_MASK);
        number->long_value.ob_digit[1] = static_cast<digit>(magnitude >> 30);
        Py_SET_TYPE(object, &PyLong_Type);
        _Py_NewReference(object);
#else
        Py_SET_TYPE(number, &PyLong_Type);  // a static type: no reference to take
        Py_SET_SIZE(number, v < 0 ? -2 : 2);
        number->ob_digit[0] = static_cast<digit>(magnitude & PyLong_MASK);
        number->ob_digit[1] = static_cast<digit>(magnitude >> 30);
        _Py_NewReference(object);
#endif
        return object;
    }
#endif
    return PyLong_FromLong(v);
}

// A new str of `length` ASCII characters (length > 0), which `write(char*)`
// writes, indistinguishable from what PyUnicode_New(length, 127) makes once
// its characters are written: one block from PyObject_Malloc (unicode_dealloc
// frees it with PyObject_Free), compact ASCII, not interned, no hash yet, a
// terminating NUL. The characters are written before _Py_NewReference tells
// tracemalloc and any reference tracer of the new object, complete by then;
// PyUnicode_New's checks of the size and its branches over the other kinds
// are skipped. Null with MemoryError set when there is no memory.
template <typename Write>
inline PyObject* new_ascii(Py_ssize_t length, Write write) noexcept {
    auto* text = static_cast<PyASCIIObject*>(PyObject_Malloc(sizeof(PyASCIIObject) + static_cast<size_t>(length) + 1));
    if (!text) {
        PyErr_NoMemory();
        return nullptr;
    }
    auto* object = reinterpret_cast<PyObject*>(text);
    Py_SET_TYPE(object, &PyUnicode_Type);  // a static type: no reference to take
    text->length = length;
    text->hash = -1;
    decltype(text->state) bits{};  // not interned; stored in one piece
    bits.kind = PyUnicode_1BYTE_KIND;
    bits.compact = 1;
    bits.ascii = 1;
#if PY_VERSION_HEX < 0x030C0000
    bits.ready = 1;
    text->wstr = nullptr;
#endif
    text->state = bits;
    char* data = reinterpret_cast<char*>(text + 1);
    write(data);
    data[length] = '\0';
    _Py_NewReference(object);
    return object;
}

// Holds the exception being raised while other C API calls run, then puts
// it back (3.12 replaced the fetch/restore triple by one object).
class SavedError {
public:
    SavedError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    // Puts the saved exception back, replacing whatever is set meanwhile.
    ~SavedError() {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, tb_);
#endif
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
};

}  // namespace keepa::compat

namespace keepa::compat {

// Levels of recursion the calling thread has left before RecursionError,
// the smaller of the interpreter's counts where there are two (3.12, 3.13;
// from 3.14 on the C stack is the other bound: common/recursion.h).
inline int recursion_headroom() {
    PyThreadState* state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030E0000
    return state->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030C0000
    return state->py_recursion_remaining < state->c_recursion_remaining ? state->py_recursion_remaining
                                                                        : state->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return state->recursion_remaining;
#else
    return Py_GetRecursionLimit() - state->recursion_depth;
#endif
}

}  // namespace keepa::compat
