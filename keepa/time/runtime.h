// The runtime that the sources of zelvik.keepa.time share (defined in
// runtime.cpp): the ten functions, their table and bodies, the process-wide
// state filled by the exec step, the interned names and constants, the trust
// rule of the caches, the cached global lookup and the call of a looked-up
// global (straight into the module's own body when the global is the
// module's own function object), signal checks and traceback entries (the
// recursion guard is common/recursion.h).
#pragma once

#include "common/compat.h"
#include "common/recursion.h"
#include "common/ref.h"
#include "rules/keys.h"
#include "time/face.h"
#include "time/minutes.h"

#include <cstdint>
#include <iterator>
#include <new>

namespace keepa {

// A body receives its bound arguments (borrowed) and returns a new reference
// or null with an exception set. It adds no traceback entry itself.
using Body = PyObject* (*)(PyObject* const* args);

PyObject* seconds_body(PyObject* const* args);
PyObject* millis_body(PyObject* const* args);
PyObject* iso_body(PyObject* const* args);
PyObject* enrich_body(PyObject* const* args);
PyObject* parse_body(PyObject* const* args);
PyObject* should_body(PyObject* const* args);
PyObject* is_minute_body(PyObject* const* args);
PyObject* csv_body(PyObject* const* args);
PyObject* pair_body(PyObject* const* args);
PyObject* convert_body(PyObject* const* args);

// The bodies in the order of Fn.
inline constexpr Body kBodies[kFnCount] = {seconds_body, millis_body,    iso_body, enrich_body, parse_body,
                                           should_body,  is_minute_body, csv_body, pair_body,   convert_body};

// One row of the function table: name, parameters with their annotations,
// return annotation, docstring, and the line its traceback entries show
// (the body is kBodies[f]).
struct FunctionRow {
    const char* name;
    int nparams;
    const char* params[2];
    const char* annotations[2];
    const char* returns;
    const char* doc;
    int line;
};
extern const FunctionRow kFunctionTable[kFnCount];

// Process-wide state. All pointers are owned by the module for the life of
// the process (there is no teardown); readers treat them as borrowed.
struct State {
    PyObject* module = nullptr;    // the current module, or null
    PyObject* ns = nullptr;        // its namespace
    PyObject* builtins = nullptr;  // the builtins module
    PyObject* builtins_ns = nullptr;
    PyObject* funcs[kFnCount] = {};     // the function objects the exec step made
    PyObject* datetime_type = nullptr;  // the host's datetime class, if C
    PyObject* timezone_type = nullptr;  // the host's timezone class, if C
    PyObject* utc = nullptr;            // the host's timezone.utc
};
extern State state;

// Interned names and constant objects, made once per process.
struct Interned {
    PyObject* fn[kFnCount];         // the function names
    PyObject* params[kFnCount][2];  // their parameter names
    PyObject* datetime;
    PyObject* timezone;
    PyObject* offset;  // KEEPA_TIME_OFFSET_MINUTES
    PyObject* skip;    // _SKIP_TIME_KEYS
    PyObject* exact;   // _EXACT_TIME_KEYS
    PyObject* fromtimestamp;
    PyObject* utc;
    PyObject* tz;
    PyObject* isoformat;
    PyObject* replace;
    PyObject* strip;
    PyObject* lower;
    PyObject* items;
    PyObject* plus_zero;  // "+00:00"
    PyObject* zulu;       // "Z"
    PyObject* empty;      // ""
    PyObject* underscore;
    PyObject* dash;
    PyObject* endings[std::size(keys::kTimeEndings)];  // the ending rule's texts
    PyObject* csv;
    PyObject* signal_module;     // "_signal"
    PyObject* csv_unix_seconds;  // "csvUnixSeconds"
    PyObject* suffix_seconds;    // "UnixSeconds"
    PyObject* suffix_millis;     // "UnixMilliseconds"
    PyObject* suffix_utc;        // "Utc"
    PyObject* int0;
    PyObject* int60;
    PyObject* int60000;
    PyObject* int_upper;   // 20000000
    PyObject* tz_kwnames;  // ("tz",)
};
extern Interned interned;

// An interned str of ASCII text: a new reference, or null.
inline PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

// Makes the interned names once; -1 with an exception set on failure.
int init_names();

// Reads the host's datetime C interface (for the native ISO formatting).
int init_convert();

// What the module's own parser makes of a value, computed without objects
// where that is certain to equal the parser's result.
enum class Parsed {
    kError = -1,    // an exception is set, with the parser's traceback entry
    kNeedBody = 0,  // no shortcut: run the parser itself
    kNumber = 1,    // the parser returns a float of this value
    kNotNumber = 2  // the parser raises ValueError (empty or not a number)
};
Parsed parse_fast(PyObject* value, double* out);

// The trust rule of every cache of what the namespaces hold (trust rule 1
// in ARCHITECTURE.md): whatever was read from the module namespace and builtins at one moment still holds
// while neither has changed since. From 3.12 on a dict watcher on both
// counts their changes (watch_namespaces); up to 3.11 each dict's version
// tag changes with every change of it and is never reused. A tag of 0 is
// "nothing known": never current, never equal to another.
#if KEEPA_DICT_WATCHERS
// The count of changes to either namespace: 1 and up while the watcher
// watches both, 0 when the interpreter had no watcher free (nothing is then
// cached: every lookup is made anew).
extern std::uint64_t g_namespace_changes;

struct NamespaceTags {
    std::uint64_t changes = 0;

    static NamespaceTags now() noexcept { return {g_namespace_changes}; }
    bool current() const noexcept { return changes != 0 && changes == g_namespace_changes; }
    bool operator==(const NamespaceTags& other) const noexcept { return changes != 0 && changes == other.changes; }
};
#else
struct NamespaceTags {
    std::uint64_t ns = 0;
    std::uint64_t builtins = 0;

    static NamespaceTags now() noexcept {
        return {compat::dict_version(state.ns), compat::dict_version(state.builtins_ns)};
    }
    bool current() const noexcept {
        return ns == compat::dict_version(state.ns) && builtins == compat::dict_version(state.builtins_ns);
    }
    bool operator==(const NamespaceTags& other) const noexcept {
        return ns != 0 && ns == other.ns && builtins == other.builtins;
    }
};
#endif

// Starts telling the caches of changes to state.ns and state.builtins_ns
// (once both are set, before the namespace is filled). Never fails: without
// a free watcher the caches hold nothing.
void watch_namespaces() noexcept;

// One place in the code that reads a global name: the tags when the value
// was found, and that value (borrowed: it stays valid while the tags hold).
struct GlobalSite {
    NamespaceTags tags;
    PyObject* value = nullptr;
};

// The value of a global name at this moment: namespace, then builtins,
// else NameError. Returns a new reference or null.
Ref lookup_global_slow(GlobalSite& site, PyObject* name);
inline Ref lookup_global(GlobalSite& site, PyObject* name) {
    if (site.value && site.tags.current()) {
        return Ref::borrow(site.value);
    }
    return lookup_global_slow(site, name);
}

// Counts every call that left the module's own code (a replaced global, a
// callee of another type): trust rule 3 in ARCHITECTURE.md. A walk compares it before and after a subtree to
// know that no foreign code ran in between.
extern std::uint64_t g_foreign_calls;

// How many nodes a long call copies or converts between two checks for
// pending signals (well under a millisecond of work).
constexpr Py_ssize_t kCheckInterval = 16384;

// Counts the signal checks at which a handler of the user's may have run:
// foreign code that the count of foreign calls does not see (trust rule 4).
extern std::uint64_t g_signal_checks;

// Whether every signal handler is the interpreter's own (which at most
// raises KeyboardInterrupt): a signal check then runs no other code, and a
// list still being filled in place need not be settled before it.
bool quiet_signal_handlers();

// Runs the handlers of pending signals: -1 with what one raised. `quiet` is
// what quiet_signal_handlers() answered just before; a check that is not
// quiet is counted.
int check_signals(bool quiet);

// Adds the traceback entry of `f` to the exception being raised.
void add_traceback(Fn f);

// Runs the body of `f` with bound arguments; adds the traceback entry of
// `f` when it fails, as a call through the function object would. Inline,
// so that a caller that knows `f` calls its body directly.
[[gnu::always_inline]] inline PyObject* run_body(Fn f, PyObject* const* args) {
    PyObject* result = kBodies[f](args);
    if (!result) [[unlikely]] {
        add_traceback(f);
    }
    return result;
}

// run_body for a call entry: a std::bad_alloc from the standard library
// becomes MemoryError, with the same entry.
[[gnu::always_inline]] inline PyObject* run_guarded(Fn f, PyObject* const* args) noexcept {
    try {
        return run_body(f, args);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        add_traceback(f);
        return nullptr;
    }
}

// Calls `callee` (a looked-up global) with positional arguments. When it is
// the module's own function object of `f`, the body runs directly (trust
// rule 2 in ARCHITECTURE.md).
inline Ref call_global(PyObject* callee, Fn f, PyObject* const* args, Py_ssize_t nargs) {
    if (callee == state.funcs[f]) {
        return Ref::steal(run_body(f, args));
    }
    ++g_foreign_calls;
    return Ref::steal(PyObject_Vectorcall(callee, args, static_cast<size_t>(nargs), nullptr));
}

// Looks the global up, then calls it as above.
inline Ref call_named(GlobalSite& site, Fn f, PyObject* const* args, Py_ssize_t nargs) {
    Ref callee = lookup_global(site, interned.fn[f]);
    if (!callee) {
        return Ref();
    }
    return call_global(callee.get(), f, args, nargs);
}

// The cached value of a global while neither namespace has changed since
// it was looked up, else null. Runs nothing and raises nothing.
inline PyObject* cached_global(const GlobalSite& site) { return site.tags.current() ? site.value : nullptr; }

// True when the looked-up global is the module's own function `f`.
inline bool is_own(const Ref& callee, Fn f) { return callee.get() == state.funcs[f]; }

// Adds the entry "init zelvik.keepa.time" of a failed exec step.
void add_init_traceback();

// Calls `visit(item, index)` for every element of `sequence`: an exact list
// (and, with `tuples_by_index`, an exact tuple) by index up to its current
// length, anything else through its iterator. Each element is owned while
// it is visited. -1 on error, the first non-zero result of `visit`, or 0.
template <typename Visit>
int for_each_element(PyObject* sequence, bool tuples_by_index, Visit visit) {
    if (PyList_CheckExact(sequence) || (tuples_by_index && PyTuple_CheckExact(sequence))) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(sequence, i));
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

// Truth test of a result, as Python's `if` does: -1 with an exception set.
inline int truth(PyObject* o) {
    if (o == Py_True) {
        return 1;
    }
    if (o == Py_False || o == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(o);
}

}  // namespace keepa
