// _copyfloor: the cheapest walk that rebuilds a payload's shape.
//
// copy(value) copies every dict and list (subclasses included) into a new
// plain dict or list and shares every other value. The benchmark uses it as
// the lower bound for the enrichment walk, which must do at least this much.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* copy_value(PyObject* value);

PyObject* copy_exact_list(PyObject* value) {
    const Py_ssize_t size = PyList_GET_SIZE(value);
    PyObject* out = PyList_New(size);
    if (out == nullptr) {
        return nullptr;
    }
    Py_ssize_t filled = 0;
    // Nothing here runs Python code on a plain payload, but a list that
    // shrinks meanwhile is still read safely: the copy is cut to what was read.
    for (; filled < size && filled < PyList_GET_SIZE(value); ++filled) {
        PyObject* item = PyList_GET_ITEM(value, filled);
        Py_INCREF(item);
        PyObject* copied = copy_value(item);
        Py_DECREF(item);
        if (copied == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, filled, copied);
    }
    if (filled < size && PyList_SetSlice(out, filled, size, nullptr) < 0) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

PyObject* copy_list_subclass(PyObject* value) {
    PyObject* out = PyList_New(0);
    if (out == nullptr) {
        return nullptr;
    }
    PyObject* iterator = PyObject_GetIter(value);
    if (iterator == nullptr) {
        Py_DECREF(out);
        return nullptr;
    }
    while (PyObject* item = PyIter_Next(iterator)) {
        PyObject* copied = copy_value(item);
        Py_DECREF(item);
        if (copied == nullptr || PyList_Append(out, copied) < 0) {
            Py_XDECREF(copied);
            Py_DECREF(iterator);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(copied);
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

int store(PyObject* out, PyObject* key, PyObject* item) {
    PyObject* copied = copy_value(item);
    if (copied == nullptr) {
        return -1;
    }
    const int rc = PyDict_SetItem(out, key, copied);
    Py_DECREF(copied);
    return rc;
}

PyObject* copy_exact_dict(PyObject* value) {
    PyObject* out = PyDict_New();
    if (out == nullptr) {
        return nullptr;
    }
    const Py_ssize_t size = PyDict_GET_SIZE(value);
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(value, &pos, &key, &item)) {
        Py_INCREF(key);
        Py_INCREF(item);
        const int rc = store(out, key, item);
        Py_DECREF(key);
        Py_DECREF(item);
        if (rc < 0) {
            Py_DECREF(out);
            return nullptr;
        }
        if (PyDict_GET_SIZE(value) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            Py_DECREF(out);
            return nullptr;
        }
    }
    return out;
}

PyObject* copy_dict_subclass(PyObject* value) {
    PyObject* out = PyDict_New();
    if (out == nullptr) {
        return nullptr;
    }
    PyObject* items = PyObject_CallMethod(value, "items", nullptr);
    PyObject* iterator = items != nullptr ? PyObject_GetIter(items) : nullptr;
    Py_XDECREF(items);
    if (iterator == nullptr) {
        Py_DECREF(out);
        return nullptr;
    }
    while (PyObject* entry = PyIter_Next(iterator)) {
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        int rc = -1;
        if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2) {
            key = PyTuple_GET_ITEM(entry, 0);
            item = PyTuple_GET_ITEM(entry, 1);
            rc = store(out, key, item);
        } else {
            PyErr_SetString(PyExc_ValueError, "items() must yield (key, value) pairs");
        }
        Py_DECREF(entry);
        if (rc < 0) {
            Py_DECREF(iterator);
            Py_DECREF(out);
            return nullptr;
        }
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

PyObject* copy_value(PyObject* value) {
    const bool is_list = PyList_Check(value);
    if (!is_list && !PyDict_Check(value)) {
        Py_INCREF(value);
        return value;
    }
    if (Py_EnterRecursiveCall(" while copying a payload")) {
        return nullptr;
    }
    PyObject* out;
    if (is_list) {
        out = PyList_CheckExact(value) ? copy_exact_list(value) : copy_list_subclass(value);
    } else {
        out = PyDict_CheckExact(value) ? copy_exact_dict(value) : copy_dict_subclass(value);
    }
    Py_LeaveRecursiveCall();
    return out;
}

PyObject* copy(PyObject*, PyObject* value) {
    return copy_value(value);
}

PyMethodDef methods[] = {
    {"copy", copy, METH_O, "copy(value): new plain dicts and lists for every dict and list, other values shared."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_copyfloor",
    "Recursive copy of dicts and lists: the benchmark's lower bound.",
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__copyfloor() {
    return PyModuleDef_Init(&module);
}
