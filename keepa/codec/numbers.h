// Number scanning of JSON text that the codec's reader and enricher share:
// the run of digits at a position, eight bytes at a time; the extent of a
// number in validated text; the values of int and float text as the host
// reads them. No read reaches the length given. Pure C++: the host's own
// conversion, for what the standard library's leaves, is in numbers.cpp.
#pragma once

#include "codec/lexer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace keepa::json {

// The end of the run of ASCII digits that starts at s[p], in text that ends
// at len: eight bytes at a time while the text reaches that far.
inline std::size_t digit_run(const unsigned char* s, std::size_t p, std::size_t len) {
    while (len - p >= 8) {
        const unsigned d = leading_digits8(s + p);
        p += d;
        if (d < 8) {
            return p;
        }
    }
    while (p < len && s[p] >= '0' && s[p] <= '9') {
        ++p;
    }
    return p;
}

// The digits that start s, in text that goes on to `end`.
inline unsigned digit_count(const unsigned char* s, const unsigned char* end) {
    return static_cast<unsigned>(digit_run(s, 0, static_cast<std::size_t>(end - s)));
}

// The value of the n digits (at most 8) at s, byte by byte.
inline std::uint32_t small_value(const unsigned char* s, unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
    }
    return v;
}

// The end of the number at s[p] in validated text that ends at len, and
// whether it has a fraction or an exponent.
inline std::size_t number_end(const unsigned char* s, std::size_t p, std::size_t len, bool* is_float) {
    *is_float = false;
    if (s[p] == '-') {
        ++p;
    }
    for (; p < len; ++p) {
        const unsigned char c = s[p];
        if (c >= '0' && c <= '9') {
            continue;
        }
        if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && *is_float)) {
            *is_float = true;
            continue;
        }
        return p;
    }
    return p;
}

// The host's conversion of decimal text (numbers.cpp); false when it fails.
bool host_double(const char* first, const char* last, double* x);

// The double of decimal text, correctly rounded as the host reads it: past
// the double range an infinity or a zero, as the host's own conversion
// gives them. False only when that conversion fails (no memory).
inline bool read_double(const char* first, const char* last, double* x) {
    const auto r = std::from_chars(first, last, *x);
    return (r.ec == std::errc() && r.ptr == last) || host_double(first, last, x);
}

// The value of JSON int text; false beyond 64 bits.
inline bool read_int(const char* first, const char* last, std::int64_t* v) {
    const bool negative = *first == '-';
    const char* p = first + (negative ? 1 : 0);
    if (last - p >= 19) {
        return std::from_chars(first, last, *v).ec == std::errc();
    }
    std::int64_t x = 0;
    for (; p < last; ++p) {
        x = x * 10 + (*p - '0');
    }
    *v = negative ? -x : x;
    return true;
}

}  // namespace keepa::json
