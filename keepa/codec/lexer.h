// Lexical pieces of JSON text shared by the codec's reader and its enriching
// writer: whitespace, the extent of a string, the decoding of its escapes.
// The reader validates a document first; the functions marked "validated"
// rely on that and read no further than the string's closing quote.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keepa::json {

// Whitespace between tokens, as the host's json module skips it.
inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Eight bytes of text as one little-endian word: byte i of the text is
// bits 8i to 8i+7, whatever the machine's byte order.
inline std::uint64_t load8(const unsigned char* s) {
    std::uint64_t x;
    std::memcpy(&x, s, 8);
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
    }
    return x;
}

// How many of the eight bytes at s, from the first, are ASCII digits (0 to
// 8), without a branch per byte. A byte is a digit when its high nibble
// is 3 and stays 3 once 6 is added (a carry out of a byte that is no digit
// reaches only later bytes).
inline unsigned leading_digits8(const unsigned char* s) {
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr std::uint64_t kThrees = 0x3030303030303030ULL;
    const std::uint64_t x = load8(s);
    const std::uint64_t other = ((x & kHigh) ^ kThrees) | (((x + 0x0606060606060606ULL) & kHigh) ^ kThrees);
    return other == 0 ? 8u : static_cast<unsigned>(std::countr_zero(other)) / 8;
}

// The n digits (1 to 8) that start the eight bytes at s as a word of their
// values, one a byte, moved to the last bytes behind zeros.
inline std::uint64_t digits_word8(const unsigned char* s, unsigned n) {
    return (load8(s) - 0x3030303030303030ULL) << (8 * (8 - n));
}

// The value of the digits of a word that digits_word8 made.
inline std::uint32_t word_value8(std::uint64_t x) {
    // combined in pairs, fours and eights
    x = ((x & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
    x = ((x & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    return static_cast<std::uint32_t>(((x & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32);
}

// The value of the n digits (1 to 8) that start the eight bytes at s.
inline std::uint32_t digits_value8(const unsigned char* s, unsigned n) { return word_value8(digits_word8(s, n)); }

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Four hex digits at s (the caller knows they are there and valid), or -1.
inline long hex4(const unsigned char* s) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_value(s[i]);
        if (d < 0) {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

// A string of validated text: the opening quote at `open`.
struct StringSpan {
    std::size_t begin;  // first byte after the opening quote
    std::size_t end;    // the closing quote
    bool escaped;       // holds a backslash escape
};

// The string whose opening quote is at s[open], in validated text that
// ends at len. With `blocks` (a block kernel other than the portable one
// is in use) 16 bytes at a time while the text reaches that far: the first
// quote or backslash among them found at once; then byte by byte.
inline StringSpan string_at(const unsigned char* s, std::size_t open, std::size_t len, bool blocks) {
    StringSpan span{open + 1, open + 1, false};
    std::size_t i = open + 1;
#if defined(__x86_64__) && defined(__SSE2__)
    while (blocks && len - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
        if (stops == 0) {
            i += 16;
            continue;
        }
        i += static_cast<unsigned>(std::countr_zero(stops));
        if (s[i] == '"') {
            span.end = i;
            return span;
        }
        span.escaped = true;
        i += 2;  // the escaped character is never the closing quote
    }
#else
    (void)len;
    (void)blocks;
#endif
    for (;;) {
        const unsigned char c = s[i];
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            span.escaped = true;
            i += 2;  // the escaped character is never the closing quote
            continue;
        }
        ++i;
    }
    span.end = i;
    return span;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The code point of the escape at s[i] == '\\' in validated text (surrogate
// pairs joined: validated text holds no lone surrogate); advances i past it.
inline std::uint32_t escape_at(const unsigned char* s, std::size_t& i) {
    const unsigned char e = s[i + 1];
    i += 2;
    switch (e) {
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'u': {
        auto cp = static_cast<std::uint32_t>(hex4(s + i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const auto low = static_cast<std::uint32_t>(hex4(s + i + 2));
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        return cp;
    }
    default:  // '"', '\\', '/'
        return e;
    }
}

// The text of a validated string as UTF-8, escapes decoded.
inline void decode_string(const unsigned char* s, const StringSpan& span, std::string& out) {
    out.clear();
    for (std::size_t i = span.begin; i < span.end;) {
        if (s[i] == '\\') {
            append_utf8(out, escape_at(s, i));
        } else {
            out.push_back(static_cast<char>(s[i++]));
        }
    }
}

}  // namespace keepa::json
