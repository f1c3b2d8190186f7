// The Keepa rules of rules/ applied to the codec's JSON text: whether a
// decoded key is a time key, the minutes of a number's text or of a
// string's decoded text as the module's value test reads the value, and the
// Unix values of plausible minutes. kUnknown where the text alone cannot
// tell: the document then takes the object route.
#pragma once

#include "common/ref.h"

#include "codec/numbers.h"
#include "rules/constants.h"
#include "rules/keys.h"
#include "rules/numeric_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keepa::json {

enum class Answer { kNo, kYes, kUnknown };

inline bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (unsigned char c : s) {
        any |= c;
    }
    return (any & 0x80) == 0;
}

// The key rule for a decoded key; kUnknown when it is not ASCII.
inline Answer time_key(std::string_view key) {
    if (!is_ascii(key)) {
        return Answer::kUnknown;
    }
    char buf[64];
    std::string long_key;
    char* normal = buf;
    if (key.size() > sizeof buf) {
        long_key.resize(key.size());
        normal = long_key.data();
    }
    const std::size_t n = keys::normalise_ascii(key, normal);
    return keys::time_key(std::string_view(normal, n)) ? Answer::kYes : Answer::kNo;
}

// Text beyond ASCII is a number to float() only when every character
// beyond ASCII is whitespace or a decimal digit, which it reads as ASCII:
// any other one makes it raise. kNo, or kUnknown for the host to read.
inline Answer non_ascii_text(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = s[i];
        std::size_t n = 1;
        if (cp >= 0xF0) {
            cp &= 0x07;
            n = 4;
        } else if (cp >= 0xE0) {
            cp &= 0x0F;
            n = 3;
        } else if (cp >= 0xC0) {
            cp &= 0x1F;
            n = 2;
        }
        for (std::size_t k = 1; k < n; ++k) {
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        i += n;
        if (cp >= 0x80 && !Py_UNICODE_ISSPACE(cp) && !Py_UNICODE_ISDECIMAL(cp)) {
            return Answer::kNo;
        }
    }
    return Answer::kUnknown;
}

// The minutes of a text value as float(text.strip()) reads it.
inline Answer minutes_of_text(std::string_view text, double* minutes) {
    if (!is_ascii(text)) {
        return non_ascii_text(text);
    }
    std::size_t lo = 0;
    std::size_t hi = 0;
    numtext::strip_range(text.data(), text.size(), &lo, &hi);
    const std::string_view stripped = text.substr(lo, hi - lo);
    // infinities and NaN are never plausible; neither is refused text
    if (numtext::number_form(stripped.data(), stripped.size()) != numtext::Form::kDecimal) {
        return Answer::kNo;
    }
    std::string clean(stripped.size() + 1, '\0');
    clean.resize(numtext::without_underscores(stripped.data(), stripped.size(), clean.data()));
    const char* first = clean.data();
    if (*first == '+') {
        ++first;
    }
    if (!read_double(first, clean.data() + clean.size(), minutes)) {
        return Answer::kUnknown;
    }
    return plausible_minute(*minutes) ? Answer::kYes : Answer::kNo;
}

// The minutes of JSON number text [first, last) (a float when it has a
// fraction or an exponent) as the module's value test reads the number
// json.loads makes of it.
inline Answer minutes_of_number(const char* first, const char* last, bool is_float, double* minutes) {
    if (is_float) {
        if (!read_double(first, last, minutes)) {
            return Answer::kUnknown;
        }
    } else {
        std::int64_t v = 0;
        if (!read_int(first, last, &v)) {
            return Answer::kUnknown;
        }
        *minutes = static_cast<double>(v);  // nearest, ties to even, as the host converts
    }
    return plausible_minute(*minutes) ? Answer::kYes : Answer::kNo;
}

// Unix seconds or milliseconds of plausible minutes: int() of the double
// product, as the module computes it.
inline std::int64_t unix_value(double minutes, long factor) {
    return static_cast<std::int64_t>(own_unix_product(minutes, factor));
}

}  // namespace keepa::json
