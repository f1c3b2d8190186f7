// A new list filled front to back, sized once when the length is known.
// While it is "open", slots past the filled ones are still empty, so no code
// that might reach the list (a finalizer run by a garbage collection, any
// foreign call) may run: `settle()` makes it an ordinary list of the filled
// items before such a step, and later items are appended as usual.
#pragma once

#include "ref.h"

namespace keepa {

class ListBuilder {
public:
    explicit ListBuilder(Py_ssize_t expected)
        : list_(Ref::steal(PyList_New(expected > 0 ? expected : 0))), capacity_(expected > 0 ? expected : 0) {
        settled_ = capacity_ == 0;
    }
    ListBuilder(const ListBuilder&) = delete;
    ListBuilder& operator=(const ListBuilder&) = delete;
    ~ListBuilder() { settle(); }

    bool ok() const noexcept { return bool(list_); }

    // Makes the list hold exactly the items added so far.
    void settle() noexcept {
        if (!settled_ && list_) {
            Py_SET_SIZE(list_.get(), filled_);
            settled_ = true;
        }
    }

    // Adds a borrowed item: into the next empty slot while open, else by
    // appending. -1 with an exception set.
    int add(PyObject* item) {
        if (!settled_ && filled_ < capacity_) {
            Py_INCREF(item);
            PyList_SET_ITEM(list_.get(), filled_++, item);
            return 0;
        }
        settle();
        return PyList_Append(list_.get(), item);
    }

    Ref finish() {
        settle();
        return std::move(list_);
    }

private:
    Ref list_;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t filled_ = 0;
    bool settled_ = true;
};

}  // namespace keepa
