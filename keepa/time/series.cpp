// Series conversion: the shape tests for pair series and csv lists, and the
// conversion of the time positions of a pair series to Unix seconds.
// Entry points: pair_body (_looks_like_pair_series), csv_body
// (_looks_like_csv), convert_body (_convert_pair_series). Exact lists are
// read by index against their current length, subclasses through their own
// protocols; every element is owned before anything is called with it.
#include "common/list_builder.h"
#include "time/runtime.h"

namespace keepa {

namespace {

GlobalSite s_pair_minute, s_csv_pair, s_convert_pair, s_convert_minute, s_convert_seconds;
GlobalSite s_fast_minute_parse, s_fast_seconds_parse, s_fast_offset;

// The cached value of a global, looking it up (after settling `out`,
// since a lookup may run code: trust rule 6) when the cache is stale. Null, with any
// error cleared, when it cannot be had: the ordinary route then reports it.
PyObject* global_for_fast(GlobalSite& site, PyObject* name, ListBuilder& out) {
    if (PyObject* v = cached_global(site)) {
        return v;
    }
    out.settle();
    Ref v = lookup_global(site, name);
    if (!v) {
        PyErr_Clear();
    }
    return cached_global(site);
}

// The time positions of a pair series through the module's own value test
// and seconds conversion, computed in place. Allowed while the value test,
// the seconds conversion and the parser both of them call are the module's
// own and the offset is an exact int; checked once and trusted while neither
// namespace changes (nothing in the computation can change them): trust
// rules 1 and 2 in ARCHITECTURE.md.
class FastTimes {
public:
    // Whether the computation may be used now; may settle `out`.
    bool ready(ListBuilder& out) {
        if (ok_ && tags_.current()) {
            return true;
        }
        ok_ = false;
        if (global_for_fast(s_convert_minute, interned.fn[kIsMinute], out) != state.funcs[kIsMinute] ||
            global_for_fast(s_fast_minute_parse, interned.fn[kParse], out) != state.funcs[kParse] ||
            global_for_fast(s_convert_seconds, interned.fn[kSeconds], out) != state.funcs[kSeconds] ||
            global_for_fast(s_fast_seconds_parse, interned.fn[kParse], out) != state.funcs[kParse]) {
            return false;
        }
        PyObject* offset = global_for_fast(s_fast_offset, interned.offset, out);
        long shift = 0;
        if (!offset || !PyLong_CheckExact(offset) || !compat::compact_int(offset, &shift)) {
            return false;
        }
        shift_ = static_cast<double>(shift);
        tags_ = NamespaceTags::now();
        ok_ = true;
        return true;
    }

    // What the computation makes of one time position.
    enum class Time { kUnknown, kSame, kMade, kFailed };
    Time time_of(PyObject* item, PyObject** made) const noexcept {
        double minutes = 0.0;
        if (!quick_minutes(item, &minutes)) {
            return Time::kUnknown;  // the ordinary calls decide
        }
        if (!plausible_minute(minutes)) {
            return Time::kSame;  // no plausible time: the item itself
        }
        // a plausible minute and a one-digit offset: the product is finite
        // and far inside the range of a long; the cast truncates toward zero
        // as int() of a float does
        const double product = unix_product(minutes, shift_, kSecondsPerMinute);
        *made = compat::new_int(static_cast<long>(product));
        return *made ? Time::kMade : Time::kFailed;
    }

    // One time position into `out`: 1 when added, 0 when the ordinary calls
    // must run, -1 on error.
    int add(PyObject* item, ListBuilder& out) const {
        PyObject* made = nullptr;
        switch (time_of(item, &made)) {
        case Time::kUnknown:
            return 0;
        case Time::kSame:
            return out.add(item) < 0 ? -1 : 1;
        case Time::kMade:
            return out.add_new(Ref::steal(made)) < 0 ? -1 : 1;
        case Time::kFailed:
            break;
        }
        return -1;
    }

    // Fills `slots` from items[from] on, up to `end` or to the first time
    // position the computation cannot decide; returns how many slots were
    // written (each holding a new reference). Runs no code, so the series
    // keeps its length throughout. *failed tells a new int that could not be
    // made (with the exception set).
    // Kept out of line: its few loop values then stay in registers that the
    // allocation calls preserve, instead of being saved around every call.
    [[gnu::noinline]] Py_ssize_t run(PyObject* const* items, Py_ssize_t from, Py_ssize_t end, PyObject** slots,
                                     bool* failed) const noexcept {
        PyObject* const* item = items + from;
        PyObject* const* const stop = items + end;
        PyObject** out = slots;
        if (item < stop && from % 2 != 0) {
            *out++ = Py_NewRef(*item++);
        }
        // from here on *item is a time position, item[1] its value
        while (item < stop) {
            PyObject* made = nullptr;
            const Time t = time_of(*item, &made);
            if (t == Time::kUnknown) {
                break;
            }
            if (t == Time::kFailed) {
                *failed = true;
                break;
            }
            *out++ = t == Time::kMade ? made : Py_NewRef(*item);
            if (++item == stop) {
                break;
            }
            *out++ = Py_NewRef(*item++);
        }
        return out - slots;
    }

private:
    bool ok_ = false;
    double shift_ = 0.0;
    NamespaceTags tags_;
};

// The ordinary route for one time position.
int convert_time(PyObject* item, ListBuilder& out) {
    Ref plausible = call_named(s_convert_minute, kIsMinute, &item, 1);
    if (!plausible) {
        return -1;
    }
    const int t = truth(plausible.get());
    if (t < 0) {
        return -1;
    }
    if (!t) {
        return out.add(item);
    }
    Ref seconds = call_named(s_convert_seconds, kSeconds, &item, 1);
    if (!seconds) {
        return -1;
    }
    return out.add(seconds.get());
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
    // The length is asked a second time for the evenness test, as the
    // definition does: a subclass's __len__ is called twice and may answer
    // differently.
    len = PyObject_Length(value);
    if (len < 0) {
        return nullptr;
    }
    if (len % 2 != 0) {
        Py_RETURN_FALSE;
    }
    Ref first = PyList_CheckExact(value) ? Ref::borrow(PyList_GET_ITEM(value, 0))
                                         : Ref::steal(PyObject_GetItem(value, interned.int0));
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
    const int r = for_each_element(value, false, [](PyObject* item, Py_ssize_t) -> int {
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

namespace {

// The conversion of an exact list, read by index against its current
// length: runs of time positions computed in place while the computation
// may be used, every other position through the ordinary calls.
PyObject* convert_exact_list(PyObject* series) {
    ListBuilder out(PyList_GET_SIZE(series));
    if (!out.ok()) {
        return nullptr;
    }
    FastTimes fast_times;
    bool fast = fast_times.ready(out);
    Py_ssize_t next_check = kCheckInterval;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(series);) {
        if (i >= next_check) {
            // a long series lets pending signal handlers run, which may
            // change anything the computation relies on
            next_check = i + kCheckInterval;
            const bool quiet = quiet_signal_handlers();
            if (!quiet) {
                out.settle();
            }
            if (check_signals(quiet) < 0) {
                return nullptr;
            }
            fast = fast_times.ready(out);
        }
        const Py_ssize_t size = PyList_GET_SIZE(series);
        const Py_ssize_t end = size < next_check ? size : next_check;
        if (fast && out.room() >= end - i) {
            bool failed = false;
            const Py_ssize_t done = fast_times.run(&PyList_GET_ITEM(series, 0), i, end, out.next_slot(), &failed);
            out.filled(done);
            if (failed) {
                return nullptr;
            }
            i += done;
            if (i >= end) {
                continue;
            }
        }
        PyObject* item = PyList_GET_ITEM(series, i);
        const Py_ssize_t index = i++;
        if (index % 2 != 0) {
            if (out.add(item) < 0) {
                return nullptr;
            }
            continue;
        }
        const int quick = fast ? fast_times.add(item, out) : 0;
        if (quick < 0) {
            return nullptr;
        }
        if (quick == 0) {
            out.settle();
            Ref held = Ref::borrow(item);
            if (convert_time(held.get(), out) < 0) {
                return nullptr;
            }
            fast = fast_times.ready(out);
        }
    }
    return out.finish().release();
}

// The conversion of any other series, through its own iterator.
PyObject* convert_iterated(PyObject* series) {
    ListBuilder out(0);
    if (!out.ok()) {
        return nullptr;
    }
    const int r = for_each_element(series, false, [&out](PyObject* item, Py_ssize_t index) -> int {
        if (index > 0 && index % kCheckInterval == 0 && check_signals(quiet_signal_handlers()) < 0) {
            return -1;
        }
        if (index % 2 != 0) {
            return out.add(item);
        }
        return convert_time(item, out);
    });
    if (r < 0) {
        return nullptr;
    }
    return out.finish().release();
}

}  // namespace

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
    return PyList_CheckExact(series) ? convert_exact_list(series) : convert_iterated(series);
}

}  // namespace keepa
