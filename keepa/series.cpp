// Series conversion: the shape tests for pair series and csv lists, and the
// conversion of the time positions of a pair series to Unix seconds.
// Entry points: pair_body (_looks_like_pair_series), csv_body
// (_looks_like_csv), convert_body (_convert_pair_series). Exact lists are
// read by index against their current length, subclasses through their own
// protocols; every element is owned before anything is called with it.
#include "module.h"

namespace keepa {

namespace {

GlobalSite s_pair_minute, s_csv_pair, s_convert_pair, s_convert_minute, s_convert_seconds;

// Calls `visit(item, index)` for every element: an exact list by index up to
// its current length, anything else through its iterator. -1 on error, 1
// when `visit` asked to stop, 0 at the end.
template <typename Visit>
int for_each_element(PyObject* sequence, Visit visit) {
    if (PyList_CheckExact(sequence)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(sequence, i));
            const int r = visit(item.get(), i);
            if (r != 0) {
                return r;
            }
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(sequence));
    if (!iterator) {
        return -1;
    }
    for (Py_ssize_t i = 0;; ++i) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            return PyErr_Occurred() ? -1 : 0;
        }
        const int r = visit(item.get(), i);
        if (r != 0) {
            return r;
        }
    }
}

}  // namespace

PyObject* pair_body(PyObject* const* args) {
    PyObject* value = args[0];
    if (!PyList_Check(value)) {
        Py_RETURN_FALSE;
    }
    Py_ssize_t len = PyObject_Length(value);
    if (len < 0) {
        return nullptr;
    }
    if (len < 2) {
        Py_RETURN_FALSE;
    }
    len = PyObject_Length(value);
    if (len < 0) {
        return nullptr;
    }
    if (len % 2 != 0) {
        Py_RETURN_FALSE;
    }
    Ref first = PyList_CheckExact(value) ? Ref::borrow(PyList_GET_ITEM(value, 0))
                                         : Ref::steal(PyObject_GetItem(value, n.int0));
    if (!first) {
        return nullptr;
    }
    PyObject* call_args[] = {first.get()};
    return call_named(s_pair_minute, kIsMinute, call_args, 1).release();
}

PyObject* csv_body(PyObject* const* args) {
    PyObject* value = args[0];
    if (!PyList_Check(value)) {
        Py_RETURN_FALSE;
    }
    const int r = for_each_element(value, [](PyObject* item, Py_ssize_t) -> int {
        Ref answer = call_named(s_csv_pair, kPair, &item, 1);
        if (!answer) {
            return -1;
        }
        return truth(answer.get());
    });
    if (r < 0) {
        return nullptr;
    }
    return PyBool_FromLong(r);
}

PyObject* convert_body(PyObject* const* args) {
    PyObject* series = args[0];
    Ref answer = call_named(s_convert_pair, kPair, &series, 1);
    if (!answer) {
        return nullptr;
    }
    const int is_series = truth(answer.get());
    if (is_series < 0) {
        return nullptr;
    }
    if (!is_series) {
        return Py_NewRef(series);
    }
    Ref converted = Ref::steal(PyList_New(0));
    if (!converted) {
        return nullptr;
    }
    PyObject* out = converted.get();
    const int r = for_each_element(series, [out](PyObject* item, Py_ssize_t index) -> int {
        if (index % 2 != 0) {
            return PyList_Append(out, item);
        }
        Ref plausible = call_named(s_convert_minute, kIsMinute, &item, 1);
        if (!plausible) {
            return -1;
        }
        const int t = truth(plausible.get());
        if (t < 0) {
            return -1;
        }
        if (!t) {
            return PyList_Append(out, item);
        }
        Ref seconds = call_named(s_convert_seconds, kSeconds, &item, 1);
        if (!seconds) {
            return -1;
        }
        return PyList_Append(out, seconds.get());
    });
    if (r < 0) {
        return nullptr;
    }
    return converted.release();
}

}  // namespace keepa
