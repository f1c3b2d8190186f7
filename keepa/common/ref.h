// Owning references to Python objects, used by every source of the module.
//
// Rules:
//  * A `Ref` owns exactly one strong reference, or holds nothing (null).
//    It is move-only; its destructor releases what it owns.
//  * `Ref::steal(p)` adopts a new reference (what most C API calls return).
//  * `Ref::borrow(p)` takes an extra reference to a borrowed pointer, so the
//    object stays alive even if the container it came from lets it go.
//  * `get()` lends the pointer without giving up ownership; `release()`
//    hands the reference to the caller (to return it to the interpreter).
//  * A plain `PyObject*` parameter is borrowed: the caller keeps it alive
//    for the call. A plain `PyObject*` that a function returns is a new
//    reference (as the C API's own constructors return), unless its
//    contract says borrowed (the cached lookups, the state's pointers).
//  * A `Ref&&` parameter takes over the reference it is given, on success
//    and on error alike.
#pragma once

// Python.h sets the feature macros of the C library, so it must come before
// every system header: a source that uses the C API includes this header
// first. glibc's headers mark that they were read; stop the build here
// rather than let a newer C library's feature values clash with Python's.
#if defined(_FEATURES_H) && !defined(Py_PYTHON_H)
#error "include ref.h (Python.h) before any system header"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace keepa {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace keepa
