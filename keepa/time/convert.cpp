// Time conversion: reading a Keepa time and the three public conversions.
// Entry points: parse_body (_parse_keepa_time), seconds_body, millis_body,
// iso_body, and parse_fast, which tells other sources what the parser makes
// of a value without building objects or raising when that is certain.
// Texts are read by their length; the host's own strtod does the rounding.
#include "time/runtime.h"

#include "rules/calendar.h"
#include "rules/numeric_text.h"

#include <datetime.h>

#include <cstdint>
#include <cstring>

namespace keepa {

namespace {

using civil::kFirstSecond;
using civil::kLastSecond;
constexpr Py_ssize_t kShortText = 96;  // longer texts go to the host's conversion

// Whether stripped ASCII text is accepted by the host's float().
bool accepted_number(const char* s, Py_ssize_t len) {
    return numtext::number_form(s, static_cast<std::size_t>(len)) != numtext::Form::kNone;
}

// Exact str, ASCII: strips as str.strip does and decides the text.
// Sets [*start, *stop) to the stripped range.
Parsed parse_ascii(PyObject* text, double* out, Py_ssize_t* start, Py_ssize_t* stop) {
    const char* s = static_cast<const char*>(PyUnicode_DATA(text));
    std::size_t first = 0;
    std::size_t last = 0;
    numtext::strip_range(s, static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)), &first, &last);
    const auto lo = static_cast<Py_ssize_t>(first);
    const auto hi = static_cast<Py_ssize_t>(last);
    *start = lo;
    *stop = hi;
    if (lo == hi) {
        return Parsed::kNotNumber;
    }
    if (!accepted_number(s + lo, hi - lo)) {
        return Parsed::kNotNumber;
    }
    if (hi - lo > kShortText) {
        return Parsed::kNeedBody;  // a long number: the host converts it without raising
    }
    char clean[kShortText + 1];
    const std::size_t clean_len = numtext::without_underscores(s + lo, last - first, clean);
    char* stop_at = nullptr;
    const double x = PyOS_string_to_double(clean, &stop_at, nullptr);
    if (x == -1.0 && PyErr_Occurred()) {
        return Parsed::kError;
    }
    if (stop_at != clean + clean_len) {
        return Parsed::kNeedBody;  // cannot happen for accepted text; let the host say
    }
    *out = x;
    return Parsed::kNumber;
}

Ref int_of(Ref t) {
    if (!t || PyLong_CheckExact(t.get())) {
        return t;
    }
    return Ref::steal(PyNumber_Long(t.get()));
}

GlobalSite s_seconds_parse, s_seconds_offset, s_millis_parse, s_millis_offset;
GlobalSite s_iso_seconds, s_iso_datetime, s_iso_timezone;

// What the conversions of an exact number rely on (trust rules 1 and 2 in
// ARCHITECTURE.md), as the caches said at the version tags it holds for (so that a repeated call compares two tags):
// the parser found under the conversion's name is the module's own and the
// offset an exact int of one internal digit, whose value it keeps.
struct QuickOffset {
    NamespaceTags tags;
    long offset = 0;
    double shift = 0.0;  // the offset as the double that the host adds
};

QuickOffset q_seconds, q_millis;

// The same for the ISO conversion: at these tags its globals are also the
// module's own seconds conversion and the host's datetime and timezone, and
// the offset is the seconds conversion's.
QuickOffset q_iso;

// Fills `known` at the tags `now` from the caches of the two globals, when
// they hold then and say what the quick conversion needs.
[[gnu::noinline]] bool fill_offset(GlobalSite& parse_site, GlobalSite& offset_site, QuickOffset& known,
                                   NamespaceTags now) {
    if (cached_global(parse_site) != state.funcs[kParse]) {
        return false;
    }
    PyObject* offset = cached_global(offset_site);
    long value = 0;
    if (!offset || !PyLong_CheckExact(offset) || !compat::compact_int(offset, &value)) {
        return false;
    }
    known.tags = now;
    known.offset = value;
    known.shift = static_cast<double>(value);
    return true;
}

// Fills q_iso at the tags `now`, as fill_offset does.
[[gnu::noinline]] bool fill_iso(NamespaceTags now) {
    if (!state.datetime_type || cached_global(s_iso_seconds) != state.funcs[kSeconds] ||
        cached_global(s_iso_datetime) != state.datetime_type || cached_global(s_iso_timezone) != state.timezone_type) {
        return false;
    }
    if (!(q_seconds.tags == now) && !fill_offset(s_seconds_parse, s_seconds_offset, q_seconds, now)) {
        return false;
    }
    q_iso = q_seconds;
    return true;
}

// The value of an exact int of one internal digit, read in place. The
// module's parser makes it a float, and (minutes + offset) * factor in the
// host's double arithmetic is then exact at every step for an offset of one
// digit and the factors of a minute: integers give the same value.
[[gnu::always_inline]] inline bool whole_minutes(PyObject* keepa_time, long* minutes) {
    return PyLong_CheckExact(keepa_time) && compat::compact_int(keepa_time, minutes);
}

// (parse(keepa_time) + KEEPA_TIME_OFFSET_MINUTES) * factor, then int().
[[gnu::noinline]] PyObject* unix_time(PyObject* keepa_time, GlobalSite& parse_site, GlobalSite& offset_site,
                                      PyObject* factor) {
    Ref parse = lookup_global(parse_site, interned.fn[kParse]);
    if (!parse) {
        return nullptr;
    }
    double minutes = 0.0;
    Parsed how = Parsed::kNeedBody;
    Ref parsed;
    if (is_own(parse, kParse)) {
        how = parse_fast(keepa_time, &minutes);
        if (how == Parsed::kError) {
            return nullptr;
        }
    }
    if (how != Parsed::kNumber) {
        parsed = call_global(parse.get(), kParse, &keepa_time, 1);
        if (!parsed) {
            return nullptr;
        }
        if (PyFloat_CheckExact(parsed.get())) {
            minutes = PyFloat_AS_DOUBLE(parsed.get());
            how = Parsed::kNumber;
        }
    }
    Ref offset = lookup_global(offset_site, interned.offset);
    if (!offset) {
        return nullptr;
    }
    if (how == Parsed::kNumber && PyLong_CheckExact(offset.get())) {
        // float + int and float * int, as the host computes them
        const double shift = PyLong_AsDouble(offset.get());
        if (shift == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
        const double product = unix_product(minutes, shift, PyLong_AsLong(factor));
        return PyLong_FromDouble(product);
    }
    ++g_foreign_calls;  // the offset's own arithmetic may run foreign code
    if (!parsed) {
        parsed = Ref::steal(PyFloat_FromDouble(minutes));
        if (!parsed) {
            return nullptr;
        }
    }
    Ref sum = Ref::steal(PyNumber_Add(parsed.get(), offset.get()));
    if (!sum) {
        return nullptr;
    }
    return int_of(Ref::steal(PyNumber_Multiply(sum.get(), factor))).release();
}

// int() of a float product: truncation toward zero (PyLong_FromDouble
// takes the same route through a long for products inside its range).
PyObject* int_of_product(double product) {
    if (product > -9.0e18 && product < 9.0e18) {
        return compat::new_int(static_cast<long>(product));
    }
    return PyLong_FromDouble(product);
}

// The ISO text of a Unix time inside the calendar (years 1 to 9999).
[[gnu::always_inline]] inline PyObject* format_iso(std::int64_t seconds) {
    return compat::new_ascii(civil::kIsoLength, [seconds](char* text) { civil::write_iso(seconds, text); });
}

// The same for a whole Unix minute.
[[gnu::always_inline]] inline PyObject* format_iso_minute(std::int64_t minutes) {
    return compat::new_ascii(civil::kIsoLength, [minutes](char* text) { civil::write_iso_minute(minutes, text); });
}

// The seconds or milliseconds conversion of an exact number in place, while
// `known` holds: false when it is not taken.
[[gnu::always_inline]] inline bool quick_unix(PyObject* keepa_time, const QuickOffset& known, long factor,
                                              PyObject** result) {
    long minutes = 0;
    if (whole_minutes(keepa_time, &minutes)) {
        *result = compat::new_int((minutes + known.offset) * factor);
        return true;
    }
    if (PyFloat_CheckExact(keepa_time)) {
        *result = int_of_product(unix_product(PyFloat_AS_DOUBLE(keepa_time), known.shift, factor));
        return true;
    }
    return false;
}

// The seconds or milliseconds conversion once `known` did not hold: filled
// from the caches where they say so, else as defined. Out of line, so that
// the quick path saves no registers for it.
[[gnu::noinline]] PyObject* unix_refilled(PyObject* keepa_time, GlobalSite& parse_site, GlobalSite& offset_site,
                                          QuickOffset& known, long factor, PyObject* factor_object) {
    const NamespaceTags now = NamespaceTags::now();
    PyObject* result = nullptr;
    if (!(known.tags == now) && fill_offset(parse_site, offset_site, known, now) &&
        quick_unix(keepa_time, known, factor, &result)) {
        return result;
    }
    return unix_time(keepa_time, parse_site, offset_site, factor_object);
}

[[gnu::always_inline]] inline PyObject* unix_body(PyObject* keepa_time, GlobalSite& parse_site, GlobalSite& offset_site,
                                                  QuickOffset& known, long factor, PyObject* factor_object) {
    PyObject* result = nullptr;
    if (known.tags == NamespaceTags::now() && quick_unix(keepa_time, known, factor, &result)) {
        return result;
    }
    return unix_refilled(keepa_time, parse_site, offset_site, known, factor, factor_object);
}

// The conversion as defined: the seconds conversion called as looked up,
// then the host's datetime and timezone (their own ISO formatting where
// they are replaced).
[[gnu::noinline]] PyObject* iso_generic(PyObject* const* args) {
    Ref seconds = call_named(s_iso_seconds, kSeconds, args, 1);
    if (!seconds) {
        return nullptr;
    }
    Ref datetime = lookup_global(s_iso_datetime, interned.datetime);
    if (!datetime) {
        return nullptr;
    }
    const bool host_datetime = datetime.get() == state.datetime_type && state.datetime_type;
    Ref fromtimestamp;
    if (!host_datetime) {
        fromtimestamp = Ref::steal(PyObject_GetAttr(datetime.get(), interned.fromtimestamp));
        if (!fromtimestamp) {
            return nullptr;
        }
    }
    Ref timezone = lookup_global(s_iso_timezone, interned.timezone);
    if (!timezone) {
        return nullptr;
    }
    if (host_datetime && timezone.get() == state.timezone_type && PyLong_CheckExact(seconds.get())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(seconds.get(), &overflow);
        if (!overflow && !(value == -1 && PyErr_Occurred()) && value >= kFirstSecond && value <= kLastSecond) {
            return format_iso(value);
        }
        PyErr_Clear();
    }
    ++g_foreign_calls;  // a replaced datetime or timezone is foreign code
    if (!fromtimestamp) {
        fromtimestamp = Ref::steal(PyObject_GetAttr(datetime.get(), interned.fromtimestamp));
        if (!fromtimestamp) {
            return nullptr;
        }
    }
    Ref utc = Ref::steal(PyObject_GetAttr(timezone.get(), interned.utc));
    if (!utc) {
        return nullptr;
    }
    PyObject* call_args[] = {seconds.get(), utc.get()};
    Ref moment = Ref::steal(PyObject_Vectorcall(fromtimestamp.get(), call_args, 1, interned.tz_kwnames));
    if (!moment) {
        return nullptr;
    }
    Ref iso = Ref::steal(PyObject_CallMethodNoArgs(moment.get(), interned.isoformat));
    if (!iso) {
        return nullptr;
    }
    Ref result =
        Ref::steal(PyObject_CallMethodObjArgs(iso.get(), interned.replace, interned.plus_zero, interned.zulu, nullptr));
    if (!result) {
        return nullptr;
    }
    if (!PyUnicode_CheckExact(result.get()) && result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

// The module's own seconds conversion, datetime and timezone, all known
// from the caches while q_iso holds: the text of an exact number whose time
// lies inside the calendar is formatted here, without the int (which int()
// truncates toward zero). False when it is not taken.
[[gnu::always_inline]] inline bool quick_iso(PyObject* keepa_time, PyObject** result) {
    long minutes = 0;
    if (whole_minutes(keepa_time, &minutes)) {
        const std::int64_t unix_minutes = std::int64_t{minutes} + q_iso.offset;
        if (unix_minutes >= civil::kFirstMinute && unix_minutes <= civil::kLastMinute) {
            *result = format_iso_minute(unix_minutes);
            return true;
        }
    } else if (PyFloat_CheckExact(keepa_time)) {
        const double product = unix_product(PyFloat_AS_DOUBLE(keepa_time), q_iso.shift, kSecondsPerMinute);
        if (product >= static_cast<double>(kFirstSecond) && product < static_cast<double>(kLastSecond + 1)) {
            *result = format_iso(static_cast<std::int64_t>(product));
            return true;
        }
    }
    return false;
}

// The ISO conversion once q_iso did not hold or the quick path was not
// taken, as unix_refilled.
[[gnu::noinline]] PyObject* iso_refilled(PyObject* const* args) {
    const NamespaceTags now = NamespaceTags::now();
    PyObject* result = nullptr;
    if (!(q_iso.tags == now) && fill_iso(now) && quick_iso(args[0], &result)) {
        return result;
    }
    return iso_generic(args);
}

}  // namespace

int init_convert() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) {
        // Without the C interface the ISO conversion always takes the
        // generic route; that is no reason to fail loading.
        PyErr_Clear();
        return 0;
    }
    state.datetime_type = reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType);
    state.utc = PyDateTimeAPI->TimeZone_UTC;
    state.timezone_type = reinterpret_cast<PyObject*>(Py_TYPE(state.utc));
    return 0;
}

Parsed parse_fast(PyObject* value, double* out) {
    if (value == Py_None) {
        return Parsed::kNotNumber;  // its text is "None"
    }
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return Parsed::kNumber;
    }
    if (PyLong_CheckExact(value)) {
        const double x = PyLong_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) {
            add_traceback(kParse);
            return Parsed::kError;
        }
        *out = x;
        return Parsed::kNumber;
    }
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
        Py_ssize_t start = 0;
        Py_ssize_t stop = 0;
        const Parsed how = parse_ascii(value, out, &start, &stop);
        if (how == Parsed::kError) {
            add_traceback(kParse);
        }
        return how;
    }
    return Parsed::kNeedBody;
}

// _parse_keepa_time: bool refused, numbers by float(), text by float() of
// its strip(). Long because it follows the definition's cases in order,
// the exact types first with what the host would make of them in place.
PyObject* parse_body(PyObject* const* args) {
    PyObject* value = args[0];
    if (PyBool_Check(value)) {
        PyErr_SetString(PyExc_ValueError, "Keepa time cannot be a boolean");
        return nullptr;
    }
    if (PyFloat_CheckExact(value)) {
        return Py_NewRef(value);
    }
    if (PyLong_CheckExact(value)) {
        const double x = PyLong_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
        return PyFloat_FromDouble(x);
    }
    if (PyLong_Check(value) || PyFloat_Check(value)) {
        return PyNumber_Float(value);
    }
    Ref text;
    if (PyUnicode_CheckExact(value)) {
        if (PyUnicode_IS_ASCII(value)) {
            double x = 0.0;
            Py_ssize_t start = 0;
            Py_ssize_t stop = 0;
            const Parsed how = parse_ascii(value, &x, &start, &stop);
            if (how == Parsed::kError) {
                return nullptr;
            }
            if (how == Parsed::kNumber) {
                return PyFloat_FromDouble(x);
            }
            if (start == stop) {
                PyErr_SetString(PyExc_ValueError, "Keepa time cannot be empty");
                return nullptr;
            }
            // str.strip hands back the very text when there is nothing to strip
            text = (start == 0 && stop == PyUnicode_GET_LENGTH(value))
                       ? Ref::borrow(value)
                       : Ref::steal(PyUnicode_Substring(value, start, stop));
            if (!text) {
                return nullptr;
            }
            return PyFloat_FromString(text.get());
        }
        text = Ref::borrow(value);
    } else {
        text = Ref::steal(PyObject_Str(value));
        if (!text) {
            return nullptr;
        }
    }
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(text.get(), interned.strip));
    if (!stripped) {
        return nullptr;
    }
    const Py_ssize_t len = PyObject_Length(stripped.get());
    if (len < 0) {
        return nullptr;
    }
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "Keepa time cannot be empty");
        return nullptr;
    }
    return PyFloat_FromString(stripped.get());
}

PyObject* seconds_body(PyObject* const* args) {
    return unix_body(args[0], s_seconds_parse, s_seconds_offset, q_seconds, kSecondsPerMinute, interned.int60);
}

PyObject* millis_body(PyObject* const* args) {
    return unix_body(args[0], s_millis_parse, s_millis_offset, q_millis, kMillisPerMinute, interned.int60000);
}

PyObject* iso_body(PyObject* const* args) {
    PyObject* result = nullptr;
    if (q_iso.tags == NamespaceTags::now() && quick_iso(args[0], &result)) {
        return result;
    }
    return iso_refilled(args);
}

}  // namespace keepa
