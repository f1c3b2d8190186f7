// The value of Keepa minutes read in place from an exact number, which the
// conversions, the value test and the series conversion share; the time
// scale itself (offset, upper minute, plausible test, Unix product) is in
// rules/constants.h.
#pragma once

#include "common/compat.h"
#include "rules/constants.h"

namespace keepa {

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

}  // namespace keepa
