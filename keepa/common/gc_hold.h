// The module's own containers, made with the automatic garbage collection
// held off for the moment of their allocation.
//
// A collection can only start inside the allocation of a container the
// collector tracks; its callbacks, the finalizers it calls and the weak
// reference callbacks it triggers are foreign code. Made this way, no
// collection starts anywhere in the module's own code, so a shortcut that
// assumes nothing changed holds across it; the collection that became due
// runs at the next allocation by other code (a foreign call, or the
// caller's code once the call returns). Nothing else can tell: the
// collector's switch reads as the user left it whenever other code runs,
// and a collector the user turned off stays off. Trust rule 5 in
// ARCHITECTURE.md.
#pragma once

#include "common/ref.h"

namespace keepa {

template <typename Make>
PyObject* without_collection(Make make) {
    const int was_enabled = PyGC_Disable();
    PyObject* made = make();
    if (was_enabled) {
        PyGC_Enable();
    }
    return made;
}

// A new empty list (new reference, or null with an exception set).
inline PyObject* own_list() {
    return without_collection([] { return PyList_New(0); });
}

// A new empty dict with room for `expected` entries.
inline PyObject* own_dict(Py_ssize_t expected) {
    return without_collection([expected] { return _PyDict_NewPresized(expected); });
}

// A new tuple of three borrowed items.
inline PyObject* own_tuple3(PyObject* a, PyObject* b, PyObject* c) {
    return without_collection([=] { return PyTuple_Pack(3, a, b, c); });
}

}  // namespace keepa
