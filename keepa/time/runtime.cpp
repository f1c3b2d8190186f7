// The runtime every body of zelvik.keepa.time runs on: the process-wide
// state and the interned names, the table of the ten functions, the cached
// lookup of globals, the body runner and traceback entries.
#include "time/runtime.h"

#include <frameobject.h>

#include <cstdint>
#include <cstdio>
#include <new>

namespace keepa {

State state;
Interned interned;
std::uint64_t g_foreign_calls = 0;
std::uint64_t g_signal_checks = 0;
#if KEEPA_DICT_WATCHERS
std::uint64_t g_namespace_changes = 0;
#endif

namespace {

constexpr const char* kSourcePath = "keepa/time/runtime.cpp";

constexpr const char* kEnrichDoc =
    "Return a copy with derived UTC fields for common Keepa time values.\n"
    "\n"
    "    The original values are preserved. Raw Keepa payloads should remain stored\n"
    "    separately for exact backend comparison.\n"
    "    ";

constexpr const char* kTime = "int | float | str";

}  // namespace

extern const FunctionRow kFunctionTable[kFnCount] = {
    {"keepa_minutes_to_unix_seconds",
     1,
     {"keepa_time"},
     {kTime},
     "int",
     "Convert Keepa time minutes to a UTC Unix timestamp in seconds.",
     __LINE__},
    {"keepa_minutes_to_unix_milliseconds",
     1,
     {"keepa_time"},
     {kTime},
     "int",
     "Convert Keepa time minutes to a UTC Unix timestamp in milliseconds.",
     __LINE__},
    {"keepa_minutes_to_utc_iso",
     1,
     {"keepa_time"},
     {kTime},
     "str",
     "Convert Keepa time minutes to an ISO-8601 UTC string.",
     __LINE__},
    {kEnrichName, 1, {"value"}, {"Any"}, "Any", kEnrichDoc, __LINE__},
    {"_parse_keepa_time", 1, {"value"}, {kTime}, "float", nullptr, __LINE__},
    {"_should_convert_scalar_key", 2, {"key", "value"}, {"str", "Any"}, "bool", nullptr, __LINE__},
    {"_is_keepa_minute_value", 1, {"value"}, {"Any"}, "bool", nullptr, __LINE__},
    {"_looks_like_csv", 1, {"value"}, {"Any"}, "bool", nullptr, __LINE__},
    {"_looks_like_pair_series", 1, {"value"}, {"Any"}, "bool", nullptr, __LINE__},
    {"_convert_pair_series", 1, {"series"}, {"Any"}, "Any", nullptr, __LINE__},
};

namespace {

// The names that appear in traceback entries, and their code objects.
char g_qualified[kFnCount][64];
PyCodeObject* g_codes[kFnCount];
PyCodeObject* g_init_code;

// ---------------------------------------------------------------------------
// Traceback entries

void add_frame_entry(PyCodeObject*& code, const char* funcname, int line) {
    PyFrameObject* frame = nullptr;
    {
        compat::SavedError saved;  // nothing here may replace the error being raised
        if (!code) {
            code = PyCode_NewEmpty(kSourcePath, funcname, line);
        }
        if (code && state.ns) {
            frame = PyFrame_New(PyThreadState_Get(), code, state.ns, nullptr);
        }
    }
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace

// The names and constants every body uses, interned once per process: the
// functions' and parameters' names from the function table, the texts of
// the Keepa rules from rules/, then the ints. Long only by its tables.
int init_names() {
    static bool done = false;
    if (done) {
        return 0;
    }
    for (int i = 0; i < kFnCount; ++i) {
        const FunctionRow& s = kFunctionTable[i];
        if (!(interned.fn[i] = intern(s.name))) {
            return -1;
        }
        for (int p = 0; p < s.nparams; ++p) {
            if (!(interned.params[i][p] = intern(s.params[p]))) {
                return -1;
            }
        }
        std::snprintf(g_qualified[i], sizeof g_qualified[i], "%s.%s", kModuleName, s.name);
    }
    struct {
        PyObject** slot;
        const char* text;
    } texts[] = {
        {&interned.datetime, "datetime"},
        {&interned.timezone, "timezone"},
        {&interned.offset, kOffsetName},
        {&interned.skip, keys::kSkipName},
        {&interned.exact, keys::kExactName},
        {&interned.fromtimestamp, "fromtimestamp"},
        {&interned.utc, "utc"},
        {&interned.tz, "tz"},
        {&interned.isoformat, "isoformat"},
        {&interned.replace, "replace"},
        {&interned.strip, "strip"},
        {&interned.lower, "lower"},
        {&interned.items, "items"},
        {&interned.plus_zero, "+00:00"},
        {&interned.zulu, "Z"},
        {&interned.empty, ""},
        {&interned.underscore, keys::kDropped[0].data()},
        {&interned.dash, keys::kDropped[1].data()},
        {&interned.csv, keys::kCsv.data()},
        {&interned.signal_module, "_signal"},
        {&interned.csv_unix_seconds, keys::kCsvSeries.data()},
        {&interned.suffix_seconds, keys::kDerivedSuffixes[keys::kSecondsField].data()},
        {&interned.suffix_millis, keys::kDerivedSuffixes[keys::kMillisField].data()},
        {&interned.suffix_utc, keys::kDerivedSuffixes[keys::kUtcField].data()},
    };
    static_assert(std::size(keys::kDropped) == 2);
    for (auto& t : texts) {
        if (!(*t.slot = intern(t.text))) {
            return -1;
        }
    }
    for (std::size_t i = 0; i < std::size(keys::kTimeEndings); ++i) {
        if (!(interned.endings[i] = intern(keys::kTimeEndings[i].data()))) {
            return -1;
        }
    }
    struct {
        PyObject** slot;
        long value;
    } ints[] = {
        {&interned.int0, 0},
        {&interned.int60, kSecondsPerMinute},
        {&interned.int60000, kMillisPerMinute},
        {&interned.int_upper, kUpperMinute},
    };
    for (auto& i : ints) {
        if (!(*i.slot = PyLong_FromLong(i.value))) {
            return -1;
        }
    }
    if (!(interned.tz_kwnames = PyTuple_Pack(1, interned.tz))) {
        return -1;
    }
    if (init_convert() < 0) {
        return -1;
    }
    done = true;
    return 0;
}

#if KEEPA_DICT_WATCHERS
namespace {

int g_watcher = -1;  // the interpreter's id of the watcher, once added

// Called by the interpreter before any change to a watched dict (and when
// one is cleared, copied into or freed): counts it. Fails, allocates and
// runs nothing.
int namespace_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++g_namespace_changes;
    return 0;
}

}  // namespace

void watch_namespaces() noexcept {
    compat::SavedError saved;  // whatever happens here is not the caller's error
    if (g_watcher < 0) {
        g_watcher = PyDict_AddWatcher(namespace_changed);
    }
    if (g_watcher >= 0 && PyDict_Watch(g_watcher, state.ns) == 0 && PyDict_Watch(g_watcher, state.builtins_ns) == 0) {
        ++g_namespace_changes;  // what was seen before this is not known to hold
        return;
    }
    // no watcher free (or a namespace that cannot be watched): uncached,
    // and a watched namespace counts nothing
    if (g_watcher >= 0) {
        PyDict_ClearWatcher(g_watcher);
        g_watcher = -1;
    }
    g_namespace_changes = 0;
}
#else
void watch_namespaces() noexcept {}
#endif

Ref lookup_global_slow(GlobalSite& site, PyObject* name) {
    const NamespaceTags before = NamespaceTags::now();
    PyObject* value = PyDict_GetItemWithError(state.ns, name);
    if (!value && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(state.builtins_ns, name);
    }
    if (!value && PyErr_Occurred()) {
        return Ref();
    }
    // A lookup that ran foreign code (an odd key's __eq__) may have changed
    // a namespace meanwhile: cache only what is still current.
    const bool current = before.current();
    site.tags = current ? before : NamespaceTags{};
    site.value = current ? value : nullptr;
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return Ref();
    }
    return Ref::borrow(value);
}

// Whether every signal handler is one that runs no code of the user's: the
// default or ignore setting, none, or the interpreter's own handler of
// SIGINT, which only raises KeyboardInterrupt. Read from the signal
// module's own table without running anything else; false when it cannot
// be read (the check is then counted as foreign code).
bool quiet_signal_handlers() {
    Ref module = Ref::steal(PyImport_GetModule(interned.signal_module));
    if (!module || !PyModule_CheckExact(module.get())) {
        PyErr_Clear();
        return false;
    }
    Ref getsignal = Ref::steal(PyObject_GetAttrString(module.get(), "getsignal"));
    Ref own = Ref::steal(PyObject_GetAttrString(module.get(), "default_int_handler"));
    Ref count = Ref::steal(PyObject_GetAttrString(module.get(), "NSIG"));
    const long signals = count && PyLong_CheckExact(count.get()) ? PyLong_AsLong(count.get()) : -1;
    const bool own_getsignal =
        getsignal && PyCFunction_Check(getsignal.get()) && PyCFunction_GET_SELF(getsignal.get()) == module.get();
    if (!own_getsignal || !own || signals < 0) {
        PyErr_Clear();
        return false;
    }
    for (long number = 1; number < signals; ++number) {
        Ref arg = Ref::steal(PyLong_FromLong(number));
        Ref handler = arg ? Ref::steal(PyObject_CallOneArg(getsignal.get(), arg.get())) : Ref();
        if (!handler) {
            PyErr_Clear();  // a number the platform does not know
            continue;
        }
        if (handler.get() != Py_None && handler.get() != own.get() && !PyLong_Check(handler.get())) {
            return false;
        }
    }
    return true;
}

int check_signals(bool quiet) {
    if (quiet) {
        // a due collection would run here too (3.12 and later), its
        // callbacks being foreign code: held off as in the module's own
        // allocations
        const int was_enabled = PyGC_Disable();
        const int r = PyErr_CheckSignals();
        if (was_enabled) {
            PyGC_Enable();
        }
        return r;
    }
    ++g_signal_checks;
    return PyErr_CheckSignals();
}

[[gnu::noinline]] void add_traceback(Fn f) { add_frame_entry(g_codes[f], g_qualified[f], kFunctionTable[f].line); }

void add_init_traceback() { add_frame_entry(g_init_code, "init zelvik.keepa.time", 1); }

}  // namespace keepa
