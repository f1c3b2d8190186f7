// The arithmetic of Keepa minutes that the conversions, the value test and
// the series conversion share: the constants of the time scale, the value
// read in place from an exact number, and the product computed in double
// precision as the host computes (minutes + offset) * factor.
#pragma once

#include "common/compat.h"
#include "rules/constants.h"

namespace keepa {

constexpr long kSecondsPerMinute = 60;
constexpr long kMillisPerMinute = 60000;
constexpr long kUpperMinute = 20000000;  // the largest plausible Keepa minute

// Whether parsed minutes lie in the plausible range, 0 to kUpperMinute
// inclusive (false for NaN).
inline bool plausible_minute(double minutes) noexcept {
    return 0.0 <= minutes && minutes <= static_cast<double>(kUpperMinute);
}

// The minutes of an exact float or of an exact int of one internal digit,
// which the module's own parser turns into this very double.
inline bool quick_minutes(PyObject* v, double* out) noexcept {
    if (PyLong_CheckExact(v)) {
        long x = 0;
        if (!compat::compact_int(v, &x)) {
            return false;
        }
        *out = static_cast<double>(x);
        return true;
    }
    if (PyFloat_CheckExact(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    return false;
}

// (minutes + shift) * factor: float + int, then float * int, each operand
// converted exactly (shift and factor are below 2**53), as the host does.
inline double unix_product(double minutes, double shift, long factor) noexcept {
    return (minutes + shift) * static_cast<double>(factor);
}

}  // namespace keepa
