// The text forms of a number that the host's float() accepts, for ASCII text
// already stripped: shared by the module's parser and the JSON codec, which
// must agree with it on what a numeric text is. Pure C++, no objects.
#pragma once

#include <cstddef>
#include <cstring>

namespace keepa::numtext {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whitespace that str.strip removes, for ASCII text.
inline bool is_strip_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// The part of ASCII text [s, s + len) that str.strip keeps, as [*lo, *hi).
inline void strip_range(const char* s, std::size_t len, std::size_t* lo, std::size_t* hi) {
    std::size_t first = 0;
    std::size_t last = len;
    while (first < last && is_strip_space(static_cast<unsigned char>(s[first]))) {
        ++first;
    }
    while (last > first && is_strip_space(static_cast<unsigned char>(s[last - 1]))) {
        --last;
    }
    *lo = first;
    *hi = last;
}

// Copies [s, s + len) to `out` (room for len + 1) without its underscores,
// which the decimal grammar allows between digits, and terminates it:
// the text a C conversion reads. Returns the length.
inline std::size_t without_underscores(const char* s, std::size_t len, char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (s[i] != '_') {
            out[n++] = s[i];
        }
    }
    out[n] = '\0';
    return n;
}

// Whether a character can begin a number after its optional sign: a digit,
// a point, or the i or n of a word (either case).
inline bool can_begin_unsigned(char c) {
    const char lower = static_cast<char>(c | 0x20);
    return is_digit(c) || c == '.' || lower == 'i' || lower == 'n';
}

// Whether stripped text whose first character is `c` may be a number.
inline bool can_begin_number(char c) { return c == '+' || c == '-' || can_begin_unsigned(c); }

// Whether [s, end) starts with `word`, ASCII letters compared without case.
inline bool match_word(const char* s, const char* end, const char* word) {
    const std::size_t len = std::strlen(word);
    if (static_cast<std::size_t>(end - s) < len) {
        return false;
    }
    for (std::size_t i = 0; i < len; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// What stripped ASCII text is to the host's float().
enum class Form {
    kNone,     // not accepted: float() raises ValueError
    kDecimal,  // the decimal grammar, single underscores between digits
    kSpecial   // the words for infinity and not-a-number, with a sign
};

// Decided in one pass that stops at the first character that cannot belong
// to a number: sign, words, digits, fraction and exponent in the grammar's
// order, which reads best as one function.
inline Form number_form(const char* s, std::size_t len) {
    const char* p = s;
    const char* end = s + len;
    if (p < end && (*p == '+' || *p == '-')) {
        ++p;
    }
    if (p == end) {
        return Form::kNone;
    }
    if (!can_begin_unsigned(*p)) {
        return Form::kNone;
    }
    if (match_word(p, end, "inf")) {
        return p + 3 == end || (p + 8 == end && match_word(p + 3, end, "inity")) ? Form::kSpecial : Form::kNone;
    }
    if (match_word(p, end, "nan")) {
        return p + 3 == end ? Form::kSpecial : Form::kNone;
    }
    // A run of digits; an underscore must stand between two digits of it.
    // Returns the number of digits, or -1 for a misplaced underscore.
    auto digits = [&]() -> long {
        long count = 0;
        while (p < end) {
            if (is_digit(*p)) {
                ++count;
                ++p;
            } else if (*p == '_') {
                if (count == 0 || p + 1 == end || !is_digit(p[1])) {
                    return -1;
                }
                ++p;
            } else {
                break;
            }
        }
        return count;
    };
    const long whole = digits();
    if (whole < 0) {
        return Form::kNone;
    }
    long fraction = 0;
    if (p < end && *p == '.') {
        ++p;
        fraction = digits();
        if (fraction < 0) {
            return Form::kNone;
        }
    }
    if (whole + fraction == 0) {
        return Form::kNone;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (digits() <= 0) {
            return Form::kNone;
        }
    }
    return p == end ? Form::kDecimal : Form::kNone;
}

}  // namespace keepa::numtext
