// Field recognition: whether a value is a plausible Keepa time and whether a
// dict entry, by its key and value, is a Keepa time field.
// Entry points: is_minute_body (_is_keepa_minute_value) and should_body
// (_should_convert_scalar_key). The value test answers exact numbers and
// ASCII texts without building the parser's float or raising its error.
#include "time/runtime.h"

#include "rules/keys.h"
#include "rules/numeric_text.h"

namespace keepa {

namespace {

constexpr Py_ssize_t kShortKey = 128;

GlobalSite s_minute_parse, s_should_minute, s_should_skip, s_should_exact;

// key.replace("_", "").replace("-", "").lower()
Ref normalise(PyObject* key) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(key);
    if (PyUnicode_IS_ASCII(key) && len <= kShortKey) {
        const std::string_view text(static_cast<const char*>(PyUnicode_DATA(key)), static_cast<std::size_t>(len));
        char out[kShortKey];
        const std::size_t n = keys::normalise_ascii(text, out);
        return Ref::steal(PyUnicode_FromStringAndSize(out, static_cast<Py_ssize_t>(n)));
    }
    Ref step = Ref::steal(PyUnicode_Replace(key, interned.underscore, interned.empty, -1));
    if (!step) {
        return step;
    }
    step = Ref::steal(PyUnicode_Replace(step.get(), interned.dash, interned.empty, -1));
    if (!step) {
        return step;
    }
    return Ref::steal(PyObject_CallMethodNoArgs(step.get(), interned.lower));
}

// `normalized in <global>`; sets of the host's own types run no foreign code.
int contains(GlobalSite& site, PyObject* name, PyObject* normalized) {
    Ref container = lookup_global(site, name);
    if (!container) {
        return -1;
    }
    if (!PySet_CheckExact(container.get()) && !PyFrozenSet_CheckExact(container.get())) {
        ++g_foreign_calls;
    }
    return PySequence_Contains(container.get(), normalized);
}

// The value test as defined: the parser looked up and called, its result
// compared with the plausible range.
[[gnu::noinline]] PyObject* is_minute_generic(PyObject* const* args) {
    PyObject* value = args[0];
    Ref parse = lookup_global(s_minute_parse, interned.fn[kParse]);
    if (!parse) {
        return nullptr;
    }
    Ref parsed;
    if (is_own(parse, kParse)) {
        double minutes = 0.0;
        switch (parse_fast(value, &minutes)) {
        case Parsed::kNumber:
            return PyBool_FromLong(plausible_minute(minutes));
        case Parsed::kNotNumber:
            Py_RETURN_FALSE;
        case Parsed::kError:
            break;  // handled below like an error of the call
        case Parsed::kNeedBody:
            parsed = Ref::steal(run_body(kParse, args));
            break;
        }
    } else {
        parsed = call_global(parse.get(), kParse, args, 1);
    }
    if (!parsed) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            Py_RETURN_FALSE;
        }
        return nullptr;
    }
    if (PyFloat_CheckExact(parsed.get())) {
        const double minutes = PyFloat_AS_DOUBLE(parsed.get());
        return PyBool_FromLong(plausible_minute(minutes));
    }
    Ref lower = Ref::steal(PyObject_RichCompare(interned.int0, parsed.get(), Py_LE));
    if (!lower) {
        return nullptr;
    }
    const int holds = truth(lower.get());
    if (holds < 0) {
        return nullptr;
    }
    if (!holds) {
        Py_RETURN_FALSE;
    }
    return PyObject_RichCompare(parsed.get(), interned.int_upper, Py_LE);
}

}  // namespace

PyObject* is_minute_body(PyObject* const* args) {
    PyObject* value = args[0];
    if (PyBool_Check(value)) {
        Py_RETURN_FALSE;
    }
    if (cached_global(s_minute_parse) == state.funcs[kParse]) {
        // The module's own parser, known without running anything: what it
        // makes of an exact number, and of an exact ASCII text that cannot
        // begin a number even once stripped (ValueError), told here (trust
        // rules 1 and 2).
        double minutes = 0.0;
        if (quick_minutes(value, &minutes)) {
            return Py_NewRef(plausible_minute(minutes) ? Py_True : Py_False);
        }
        if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value) && PyUnicode_GET_LENGTH(value) > 0) {
            const char first = *static_cast<const char*>(PyUnicode_DATA(value));
            if (!numtext::is_strip_space(static_cast<unsigned char>(first)) && !numtext::can_begin_number(first)) {
                Py_RETURN_FALSE;
            }
        }
    }
    return is_minute_generic(args);
}

PyObject* should_body(PyObject* const* args) {
    PyObject* key = args[0];
    PyObject* value = args[1];
    if (!PyUnicode_CheckExact(key)) {
        const bool subclass = PyUnicode_Check(key);
        Ref sentence =
            subclass ? Ref::steal(PyUnicode_FromString("Subclasses of built-in types are rejected for this argument"))
                     : Ref::borrow(interned.empty);
        if (sentence) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                         "key", "str", Py_TYPE(key)->tp_name, subclass ? ". " : "", sentence.get());
        }
        return nullptr;
    }
    Ref answer = call_named(s_should_minute, kIsMinute, &value, 1);
    if (!answer) {
        return nullptr;
    }
    const int plausible = truth(answer.get());
    if (plausible < 0) {
        return nullptr;
    }
    if (!plausible) {
        Py_RETURN_FALSE;
    }
    Ref normalized = normalise(key);
    if (!normalized) {
        return nullptr;
    }
    int found = contains(s_should_skip, interned.skip, normalized.get());
    if (found < 0) {
        return nullptr;
    }
    if (found) {
        Py_RETURN_FALSE;
    }
    found = contains(s_should_exact, interned.exact, normalized.get());
    if (found < 0) {
        return nullptr;
    }
    if (found) {
        Py_RETURN_TRUE;
    }
    // the ending rule; normalized is an exact str: replace() and lower() of
    // a str give one
    const Py_ssize_t len = PyUnicode_GET_LENGTH(normalized.get());
    for (PyObject* ending : interned.endings) {
        const Py_ssize_t tail = PyUnicode_Tailmatch(normalized.get(), ending, 0, len, 1);
        if (tail != 0) {
            return tail < 0 ? nullptr : Py_NewRef(Py_True);
        }
    }
    Py_RETURN_FALSE;
}

}  // namespace keepa
