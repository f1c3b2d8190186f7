// A new list filled front to back, sized once when the length is known.
// While it is "open" the list's storage has room for every item but its size
// stays at zero, the filled slots being known only to the builder: no code
// that might reach the list (a finalizer run by a garbage collection, any
// foreign call) may run meanwhile. `settle()` makes it an ordinary list of
// the filled items before such a step; later items are appended as usual.
// Trust rule 6 in ARCHITECTURE.md.
#pragma once

#include "common/gc_hold.h"
#include "common/ref.h"

namespace keepa {

class ListBuilder {
public:
    explicit ListBuilder(Py_ssize_t expected) : list_(Ref::steal(own_list())) {
        if (!list_ || expected <= 0) {
            return;
        }
        // Storage the list frees itself, left unfilled: every slot is
        // written before the size covers it.
        auto* slots = expected <= PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*))
                          ? static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(expected) * sizeof(PyObject*)))
                          : nullptr;
        if (!slots) {
            PyErr_NoMemory();
            list_.reset();
            return;
        }
        auto* list = reinterpret_cast<PyListObject*>(list_.get());
        list->ob_item = slots;
        list->allocated = expected;
        slots_ = slots;
        capacity_ = expected;
        settled_ = false;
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
            slots_[filled_++] = item;
            return 0;
        }
        settle();
        return PyList_Append(list_.get(), item);
    }

    // Adds an item whose reference the list takes over (also on error).
    int add_new(Ref&& item) {
        if (!settled_ && filled_ < capacity_) {
            slots_[filled_++] = item.release();
            return 0;
        }
        settle();
        return PyList_Append(list_.get(), item.get());
    }

    // Adds `count` borrowed items at once. Only while open and with room.
    void add_run(PyObject* const* items, Py_ssize_t count) noexcept {
        PyObject** slot = slots_ + filled_;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = items[i];
            Py_INCREF(item);
            slot[i] = item;
        }
        filled_ += count;
    }

    // The next empty slot, for writing up to room() items in place, then
    // telling how many with filled().
    PyObject** next_slot() const noexcept { return slots_ + filled_; }
    void filled(Py_ssize_t count) noexcept { filled_ += count; }

    // Room left for add_run and next_slot (0 once settled).
    Py_ssize_t room() const noexcept { return settled_ ? 0 : capacity_ - filled_; }

    Ref finish() {
        settle();
        return std::move(list_);
    }

private:
    Ref list_;
    PyObject** slots_ = nullptr;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t filled_ = 0;
    bool settled_ = true;
};

}  // namespace keepa
