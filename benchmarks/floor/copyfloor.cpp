// _copyfloor: the benchmark's lower bounds.
//
// copy(value) copies every dict and list (subclasses included) into a new
// plain dict or list and shares every other value: the cheapest walk that
// rebuilds a payload's shape, which the enrichment must do at least.
// enrich_bare(value) builds the enrichment's result for a plain payload the
// shortest way (no global lookups, no checks for foreign objects): the copy
// plus the new ints, texts and lists the result must hold.
// seconds_bare(x) makes the new int of the seconds conversion of an int.
//
// The Keepa rules (offset, upper minute, Unix product, key sets, key
// normalising, ending rule, derived and csv names) are the module's own,
// from keepa/rules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "rules/constants.h"
#include "rules/keys.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Declared ahead because the copiers below and this dispatcher call each other, once per nesting
// level. It returns a new reference, or null with an exception set.
PyObject* copy_value(PyObject* value);

// The result is allocated at full length and its slots filled in place. Slots not yet filled are
// null, which list deallocation tolerates, so the error path can simply release the partial copy.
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
        // The list lends its item. A nested dict or list subclass may run Python code that removes
        // it from the list, so a reference is held while it is copied.
        Py_INCREF(item);
        PyObject* copied = copy_value(item);
        Py_DECREF(item);
        if (copied == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        // This macro takes over the reference to the copy, so there is no release here, unlike
        // after PyList_Append in the subclass copier.
        PyList_SET_ITEM(out, filled, copied);
    }
    // Deletes the tail of unfilled slots, which are null and must not reach Python code. With size
    // 5 and a source that shrank to 3, filled is 3 and slots 3 and 4 are removed.
    if (filled < size && PyList_SetSlice(out, filled, size, nullptr) < 0) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

// Goes through the iterator protocol, so a subclass that overrides __iter__ decides what is
// copied. The length is not known beforehand, hence the appending.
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
    // PyIter_Next returns null both at the end and on an exception; only this check tells a
    // finished copy from a broken one.
    if (PyErr_Occurred()) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

// Copies the item and puts it in out under the same key object; both dict copiers use it. Returns
// -1 with an exception set on failure. PyDict_SetItem takes its own reference, so the local one is
// released whatever the result.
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
        // PyDict_Next lends key and item. Both are held because copying a nested subclass, or
        // hashing and comparing the key, may run Python code that drops them from the source dict.
        Py_INCREF(key);
        Py_INCREF(item);
        const int rc = store(out, key, item);
        Py_DECREF(key);
        Py_DECREF(item);
        if (rc < 0) {
            Py_DECREF(out);
            return nullptr;
        }
        // Tested after each store and before the next PyDict_Next, which must not go on over a
        // dict that has been resized. The message is the one Python's own dict iteration gives.
        if (PyDict_GET_SIZE(value) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            Py_DECREF(out);
            return nullptr;
        }
    }
    return out;
}

// Asks the object for items() instead of reading the dict's storage, so a subclass that overrides
// it supplies the entries.
PyObject* copy_dict_subclass(PyObject* value) {
    PyObject* out = PyDict_New();
    if (out == nullptr) {
        return nullptr;
    }
    PyObject* items = PyObject_CallMethod(value, "items", nullptr);
    // A failed items() call skips PyObject_GetIter and leaves iterator null, so one test below
    // covers both failures with the exception still set.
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
            // Key and item are borrowed from the entry tuple, which is why the entry is released
            // only after store has finished.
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

// Sends exact types to the direct copiers and subclasses to the protocol-based ones. Any other
// value returns as the same object with one more reference, before the recursion guard, so leaves
// don't count as a level.
PyObject* copy_value(PyObject* value) {
    const bool is_list = PyList_Check(value);
    if (!is_list && !PyDict_Check(value)) {
        Py_INCREF(value);
        return value;
    }
    // Deep nesting, or a list that contains itself, ends in a RecursionError here instead of
    // exhausting the C stack. Each successful enter needs the matching leave below.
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

PyObject* copy(PyObject*, PyObject* value) { return copy_value(value); }

// ---------------------------------------------------------------- bare enrichment
// For payloads of exact dicts with str keys, lists, ints, floats, texts and
// None (such as the benchmark's): what the enrichment adds, computed
// directly. Keys are taken as ASCII; an int too large for a long counts as
// no time.

using keepa::kMillisPerMinute;
using keepa::kSecondsPerMinute;
using keepa::own_unix_product;

// Filled by derived_names the first time a key is met, so later entries with that key reuse the
// same three name objects. The dict is created on the first enrich_bare call and then kept.
PyObject* g_derived_names = nullptr;  // key -> (seconds name, milliseconds name, utc name)
PyObject* g_csv_seconds = nullptr;

// Reads a Keepa minute from an exact int, float or str; bools fail the exact test and are no time.
// On false, out may still have been written and must not be used. No exception is left set, so
// callers can go straight on.
bool minutes_of(PyObject* v, double* out) {
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        // On overflow this returns -1 and sets the flag without raising, so the flag alone
        // decides.
        const long x = PyLong_AsLongAndOverflow(v, &overflow);
        *out = static_cast<double>(x);
        return !overflow;
    }
    if (PyFloat_CheckExact(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (!PyUnicode_CheckExact(v)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v, &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t start = 0;
    Py_ssize_t stop = size;
    // strchr also finds the terminating NUL of its set, so the extra test of the character keeps
    // an embedded NUL from counting as whitespace.
    while (start < stop && std::strchr(" \t\n\r\f\v", text[start]) && text[start]) {
        ++start;
    }
    while (stop > start && std::strchr(" \t\n\r\f\v", text[stop - 1]) && text[stop - 1]) {
        --stop;
    }
    // The first character must be able to start a number, which rules out words such as "nan" and
    // "inf" that the parser below would accept.
    if (start == stop || !std::strchr("0123456789+-.", text[start])) {
        return false;
    }
    const std::string number(text + start, static_cast<size_t>(stop - start));
    char* end = nullptr;
    const double x = PyOS_string_to_double(number.c_str(), &end, nullptr);
    // -1.0 is also a valid result, so only together with a pending exception does it mean failure.
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *out = x;
    // The parser stops at the first character it cannot use. For "12abc" it reads 12 and stops at
    // "a", short of the end, so the text is no number.
    return end == number.c_str() + number.size();
}

bool plausible(PyObject* v, double* minutes) { return minutes_of(v, minutes) && keepa::plausible_minute(*minutes); }

// The key is normalised into a buffer of its own length, which is then cut to the length
// normalise_ascii returns, and the key rule is asked about the result.
bool time_key(PyObject* key) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    std::string normalized(static_cast<size_t>(size), '\0');
    normalized.resize(keepa::keys::normalise_ascii({text, static_cast<size_t>(size)}, normalized.data()));
    return keepa::keys::time_key(normalized);
}

PyObject* derived_names(PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(g_derived_names, key);
    // A null result means either a miss or a failed lookup. Only a plain miss goes on to build the
    // names; a hit is borrowed from the cache and gets its own reference for the caller.
    if (found || PyErr_Occurred()) {
        Py_XINCREF(found);
        return found;
    }
    using keepa::keys::kDerivedSuffixes;
    // "N" hands each new text over to the tuple, and a text that failed to build makes the whole
    // call return null. "%s" reads up to a NUL, so the suffixes must be terminated.
    PyObject* names = Py_BuildValue("(NNN)", PyUnicode_FromFormat("%U%s", key, kDerivedSuffixes[0].data()),
                                    PyUnicode_FromFormat("%U%s", key, kDerivedSuffixes[1].data()),
                                    PyUnicode_FromFormat("%U%s", key, kDerivedSuffixes[2].data()));
    if (names && PyDict_SetItem(g_derived_names, key, names) < 0) {
        Py_CLEAR(names);
    }
    return names;
}

PyObject* utc_text(long long seconds) {
    // days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years)
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // C++ division truncates toward zero, so times before 1970 need flooring: -1 gives rest -1 and
    // day 0, corrected to rest 86399 and day -1, that is 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Moves the origin to 0000-03-01. With years starting in March, the leap day is the last day
    // of its year. Day 0 gives z 719468, era 4 and day-of-era 135080.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // The corrections take out the leap days so that 365 divides evenly into years. For 135080 it
    // is (135080 - 92 + 3 - 0) / 365 = 369, and the day of the year below is 306.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp.
    // Day 306 gives mp 10, which 306 days precede, so the day is 1.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    // Months 10 and 11 are January and February, which belong to the next calendar year: mp 10
    // becomes month 1, and 369 + 1600 + 1 gives 1970.
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year, month, day,
                                rest / 3600, rest / 60 % 60, rest % 60);
    return PyUnicode_FromStringAndSize(text, n);
}

PyObject* bare_value(PyObject* value);

// Returns a converted copy of a pair series, or the same object with a new reference when the
// value isn't one: not an exact list, empty, of odd length, or starting with no plausible time.
// The caller tells the two apart by identity.
PyObject* bare_series(PyObject* series) {
    double minutes = 0.0;
    if (!PyList_CheckExact(series) || PyList_GET_SIZE(series) < 2 || PyList_GET_SIZE(series) % 2 != 0 ||
        !plausible(PyList_GET_ITEM(series, 0), &minutes)) {
        Py_INCREF(series);
        return series;
    }
    const Py_ssize_t size = PyList_GET_SIZE(series);
    PyObject* out = PyList_New(size);
    if (!out) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyList_GET_ITEM(series, i);
        PyObject* made = nullptr;
        // Even positions hold the times. One that is not plausible is shared unchanged, like the
        // values at odd positions.
        if (i % 2 == 0 && plausible(item, &minutes)) {
            made = PyLong_FromLongLong(static_cast<long long>(own_unix_product(minutes, kSecondsPerMinute)));
            if (!made) {
                Py_DECREF(out);
                return nullptr;
            }
        } else {
            Py_INCREF(item);
            made = item;
        }
        PyList_SET_ITEM(out, i, made);
    }
    return out;
}

// Adds the derived fields of one entry of a copied dict.
int bare_derived(PyObject* out, PyObject* key, PyObject* item) {
    double minutes = 0.0;
    if (plausible(item, &minutes) && time_key(key)) {
        PyObject* names = derived_names(key);
        if (!names) {
            return -1;
        }
        const double seconds = own_unix_product(minutes, kSecondsPerMinute);
        // The three values are made before any is checked, in the order of the names tuple. The
        // loop below releases each of them even after a failure, as PyDict_SetItem takes its own
        // references.
        PyObject* values[] = {PyLong_FromLongLong(static_cast<long long>(seconds)),
                              PyLong_FromLongLong(static_cast<long long>(own_unix_product(minutes, kMillisPerMinute))),
                              utc_text(static_cast<long long>(seconds))};
        int rc = 0;
        for (int i = 0; i < 3; ++i) {
            if (rc == 0 && (!values[i] || PyDict_SetItem(out, PyTuple_GET_ITEM(names, i), values[i]) < 0)) {
                rc = -1;
            }
            Py_XDECREF(values[i]);
        }
        Py_DECREF(names);
        return rc;
    }
    if (!PyList_CheckExact(item) || PyUnicode_CompareWithASCIIString(key, keepa::keys::kCsv.data()) != 0) {
        return 0;
    }
    const Py_ssize_t size = PyList_GET_SIZE(item);
    PyObject* converted = PyList_New(size);
    if (!converted) {
        return -1;
    }
    bool any = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* series = PyList_GET_ITEM(item, i);
        PyObject* made = bare_series(series);
        if (!made) {
            Py_DECREF(converted);
            return -1;
        }
        // A different object means bare_series converted this element. Elements that are not pair
        // series are the payload's own objects, not copies.
        any = any || made != series;
        PyList_SET_ITEM(converted, i, made);
    }
    // The extra field is added only if at least one series was converted; otherwise the new list
    // is dropped and out stays as it was.
    const int rc = any ? PyDict_SetItem(out, g_csv_seconds, converted) : 0;
    Py_DECREF(converted);
    return rc;
}

PyObject* bare_container(PyObject* value);

// Unlike copy_value, only exact lists and dicts are rebuilt; a subclass instance is shared like a
// leaf.
PyObject* bare_value(PyObject* value) {
    if (!PyList_CheckExact(value) && !PyDict_CheckExact(value)) {
        Py_INCREF(value);
        return value;
    }
    if (Py_EnterRecursiveCall(" while enriching a payload")) {
        return nullptr;
    }
    PyObject* out = bare_container(value);
    Py_LeaveRecursiveCall();
    return out;
}

// Expects an exact list or dict, as bare_value ensures: whatever is not a list is read as a dict.
PyObject* bare_container(PyObject* value) {
    if (PyList_CheckExact(value)) {
        const Py_ssize_t size = PyList_GET_SIZE(value);
        PyObject* out = PyList_New(size);
        if (!out) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* copied = bare_value(PyList_GET_ITEM(value, i));
            if (!copied) {
                Py_DECREF(out);
                return nullptr;
            }
            PyList_SET_ITEM(out, i, copied);
        }
        return out;
    }
    PyObject* out = PyDict_New();
    if (!out) {
        return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) {
        PyObject* copied = bare_value(item);
        const int rc = copied ? PyDict_SetItem(out, key, copied) : -1;
        Py_XDECREF(copied);
        // Runs right after its entry is stored, so derived fields follow their source field in the
        // result. It reads the original item, not the copy, and adds to out only, so the iteration
        // over value is undisturbed. Keys that are not exact str are copied without derived
        // fields.
        if (rc < 0 || (PyUnicode_CheckExact(key) && bare_derived(out, key, item) < 0)) {
            Py_DECREF(out);
            return nullptr;
        }
    }
    return out;
}

PyObject* enrich_bare(PyObject*, PyObject* value) {
    // The shared objects are made on the first call and must exist before bare_value runs, since
    // derived_names and bare_derived use them unchecked.
    if (!g_derived_names && !(g_derived_names = PyDict_New())) {
        return nullptr;
    }
    if (!g_csv_seconds && !(g_csv_seconds = PyUnicode_InternFromString(keepa::keys::kCsvSeries.data()))) {
        return nullptr;
    }
    return bare_value(value);
}

PyObject* seconds_bare(PyObject*, PyObject* x) {
    double minutes = 0.0;
    // minutes_of clears its own errors, so the exception is raised here. An int too large for a
    // long ends here as well.
    if (!minutes_of(x, &minutes)) {
        PyErr_SetString(PyExc_TypeError, "seconds_bare takes an int, a float or a numeric text");
        return nullptr;
    }
    return PyLong_FromLongLong(static_cast<long long>(own_unix_product(minutes, kSecondsPerMinute)));
}

PyMethodDef methods[] = {
    {"copy", copy, METH_O, "copy(value): new plain dicts and lists for every dict and list, other values shared."},
    {"enrich_bare", enrich_bare, METH_O, "enrich_bare(value): the enrichment of a plain payload, computed directly."},
    {"seconds_bare", seconds_bare, METH_O, "seconds_bare(x): the Unix seconds of a Keepa minute, as a new int."},
    {nullptr, nullptr, 0, nullptr},
};

// The state size of 0 means no per-module state; the name cache and the csv name are static
// variables of the library instead.
PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_copyfloor",
    "The benchmark's lower bounds: a recursive copy, the bare enrichment, the bare seconds conversion.",
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Multi-phase initialisation: this returns the definition, and the import system creates the
// module from it.
PyMODINIT_FUNC PyInit__copyfloor() { return PyModuleDef_Init(&module); }
