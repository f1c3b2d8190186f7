// The pair-series kernels (see pairs.h). Both forms find the delimiters
// (',' and ']') of a window of 64 bytes from the next pair at once, as the
// bits of a mask, and take the extents of the next pairs from its lowest
// bits; the times of those pairs are read from their digits, tested and
// converted in the lanes of a vector, and their ten digits made there too.
// A pair's value is copied with the delimiters around it, 16 bytes at a
// time, so that each pair ends in the output with the delimiter after it,
// as in the text; the last of them is taken back at the end. A group of
// pairs goes this way only when all its times are plausible and of at most
// 8 digits and each value with its delimiters fits 16 bytes; the text must
// reach 80 bytes past the window's start. Where a group of four does not,
// the AVX2 form hands the rest to the SSE2 form, two pairs at a time; the
// first group that neither takes is left, with all after it, to the
// enricher's own loop.
#include "codec/pairs.h"

#include "codec/lexer.h"
#include "codec/scan.h"
#include "rules/calendar.h"
#include "rules/constants.h"

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef KEEPA_SCAN_X86
#include <immintrin.h>
#endif

namespace keepa::json::pairs {

namespace {

#ifdef KEEPA_SCAN_X86

constexpr auto kUpper = static_cast<int>(kUpperMinute);
constexpr std::ptrdiff_t kReach = 80;  // text a window needs past its start

// ------------------------------------------------------------ SSE2: two pairs

// Whether the times whose digits are the words a and b (digits_word8)
// are both plausible; if so, `out` holds their Unix seconds (as
// unix_seconds gives them, all below 2^32) in its 64-bit lanes, a's low.
bool plausible_seconds2(std::uint64_t a, std::uint64_t b, __m128i* out) {
    const __m128i minutes = scan::word_values2(a, b);  // below 10^8
    if (_mm_movemask_epi8(_mm_cmpgt_epi32(minutes, _mm_set1_epi32(kUpper))) != 0) {
        return false;
    }
    const __m128i total = _mm_add_epi32(minutes, _mm_set1_epi64x(kOffsetMinutes));
    *out = _mm_mul_epu32(total, _mm_set1_epi64x(kSecondsPerMinute));
    return true;
}

char* convert_sse2(char* o, const unsigned char*& p, const unsigned char* end, std::size_t& i, std::size_t count) {
    const std::size_t first_i = i;
    if (i > 0) {
        *o++ = ',';  // taken back below when no pair is written
    }
    const unsigned char* base = p + (i > 0 ? 1 : 0);
    unsigned s = 0;  // the next pair's first byte, from base
    std::uint64_t m = 0;
    bool fresh = false;
    while (count - i >= 4) {
        const std::uint64_t m1 = m & (m - 1);
        const std::uint64_t m2 = m1 & (m1 - 1);
        const std::uint64_t m3 = m2 & (m2 - 1);
        if (m3 == 0) {  // fewer than four delimiters left in the window
            base += s;
            s = 0;
            if (fresh || end - base < kReach) {
                break;
            }
            m = scan::delimiters64(base);
            fresh = true;
            continue;
        }
        fresh = false;
        const auto b1 = static_cast<unsigned>(std::countr_zero(m));
        const auto b2 = static_cast<unsigned>(std::countr_zero(m1));
        const auto b3 = static_cast<unsigned>(std::countr_zero(m2));
        const auto b4 = static_cast<unsigned>(std::countr_zero(m3));
        const unsigned n1 = b1 - s;
        const unsigned n2 = b3 - b2 - 1;
        const unsigned char* const t1 = base + s;
        const unsigned char* const t2 = base + b2 + 1;
        if (((n1 - 1) | (n2 - 1)) >= 8 || ((b2 - b1) | (b4 - b3)) >= 16 || *t1 == '-' || *t2 == '-') {
            break;
        }
        __m128i seconds;
        if (!plausible_seconds2(digits_word8(t1, n1), digits_word8(t2, n2), &seconds)) {
            break;
        }
        // the ten digits of each: its first two, then eight in lanes
        // (x / 10^8 == x * 2882303762 >> 58 below 2^32)
        const __m128i high = _mm_srli_epi64(_mm_mul_epu32(seconds, _mm_set1_epi64x(2882303762)), 58);
        const __m128i low = _mm_sub_epi64(seconds, _mm_mul_epu32(high, _mm_set1_epi64x(100000000)));
        const __m128i digits = scan::eight_digits_lanes(low);
        std::memcpy(o, civil::kDigitPairs + 2 * _mm_cvtsi128_si32(high), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 2), digits);
        std::memcpy(o + 10, base + b1, 16);  // ',', the value and the delimiter after it
        o += 11 + (b2 - b1);
        std::memcpy(o, civil::kDigitPairs + 2 * _mm_extract_epi16(high, 4), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 2), _mm_unpackhi_epi64(digits, digits));
        std::memcpy(o + 10, base + b3, 16);
        o += 11 + (b4 - b3);
        s = b4 + 1;
        m = m3 & (m3 - 1);
        i += 4;
    }
    if (i != first_i) {
        p = base + s - 1;  // the delimiter after the last pair
    }
    if (i != first_i || first_i > 0) {
        --o;  // that delimiter, or the ',' before no pair
    }
    return o;
}

// ------------------------------------------------------------ AVX2: four pairs

#define KEEPA_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

// The constant v in every 16-bit lane, hidden from the compiler so that a
// multiplication by it stays one instruction rather than a chain of shifts
// and adds.
KEEPA_AVX2 inline __m256i lanes16(short v) {
    __m256i x = _mm256_set1_epi16(v);
    __asm__("" : "+x"(x));
    return x;
}

// The values of four words of digits (digits_word8) in the 64-bit lanes
// of x, as word_value8 combines them (scan::word_values2, in lanes).
KEEPA_AVX2 inline __m256i word_values4(__m256i x) {
    const __m256i pairs = _mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_and_si256(x, _mm256_set1_epi16(0xFF)), lanes16(10)), _mm256_srli_epi16(x, 8));
    const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x10064));  // 100 * first + second
    return _mm256_add_epi64(_mm256_mul_epu32(fours, _mm256_set1_epi64x(10000)), _mm256_srli_epi64(fours, 32));
}

// The eight digits of each of four values below 10^8 (64-bit lanes of x)
// as ASCII, each lane's in its eight bytes (scan::eight_digits_lanes, in
// lanes).
KEEPA_AVX2 inline __m256i eight_digits4(__m256i x) {
    const __m256i q = _mm256_srli_epi64(_mm256_mul_epu32(x, _mm256_set1_epi64x(109951163)), 40);
    const __m256i r = _mm256_sub_epi64(x, _mm256_mul_epu32(q, _mm256_set1_epi64x(10000)));
    const __m256i fours = _mm256_or_si256(q, _mm256_slli_epi64(r, 32));
    const __m256i h = _mm256_srli_epi16(_mm256_mulhi_epu16(fours, _mm256_set1_epi16(5243)), 3);
    const __m256i pairs =
        _mm256_or_si256(h, _mm256_slli_epi32(_mm256_sub_epi16(fours, _mm256_mullo_epi16(h, lanes16(100))), 16));
    const __m256i tens = _mm256_mulhi_epu16(pairs, _mm256_set1_epi16(6554));
    const __m256i ones = _mm256_sub_epi16(pairs, _mm256_mullo_epi16(tens, lanes16(10)));
    return _mm256_add_epi8(_mm256_or_si256(tens, _mm256_slli_epi16(ones, 8)), _mm256_set1_epi8('0'));
}

// The offset of the lowest bit of m (not 0), which it clears.
KEEPA_AVX2 inline unsigned take_lowest(std::uint64_t& m) {
    const auto bit = static_cast<unsigned>(std::countr_zero(m));
    m &= m - 1;
    return bit;
}

// The digits of the time of n digits (1 to 8) at t as a word, as
// digits_word8 makes it.
KEEPA_AVX2 inline std::uint64_t time_word(const unsigned char* t, unsigned n) {
    return (load8(t) - 0x3030303030303030ULL) << (64 - 8 * n);
}

// One pair written: the ten digits of its seconds (the first ten bytes of
// `digits`; the other six are written over next), then the value text at
// `value` (its ',' first) of `len` bytes with the delimiter after it.
KEEPA_AVX2 inline char* write_pair(char* o, __m128i digits, const unsigned char* value, unsigned len) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), digits);
    std::memcpy(o + 10, value, 16);
    return o + 11 + len;
}

KEEPA_AVX2 char* convert_avx2(char* o, const unsigned char*& p, const unsigned char* end, std::size_t& i,
                              std::size_t count) {
    const std::size_t first_i = i;
    if (i > 0) {
        *o++ = ',';  // taken back below when no pair is written
    }
    const unsigned char* q = p + (i > 0 ? 1 : 0);  // the next pair's first byte
    const __m256i comma = _mm256_set1_epi8(',');
    const __m256i close = _mm256_set1_epi8(']');
    while (count - i >= 8 && end - q >= kReach) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
        std::uint64_t m =
            static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, comma), _mm256_cmpeq_epi8(a, close)))) |
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(b, comma), _mm256_cmpeq_epi8(b, close)))))
                << 32;
        if (std::popcount(m) < 8) {
            break;  // four pairs do not fit the window
        }
        // the delimiters after time k and after its value: d0 and e0, ...
        const unsigned d0 = take_lowest(m);
        const unsigned e0 = take_lowest(m);
        const unsigned d1 = take_lowest(m);
        const unsigned e1 = take_lowest(m);
        const unsigned d2 = take_lowest(m);
        const unsigned e2 = take_lowest(m);
        const unsigned d3 = take_lowest(m);
        const unsigned e3 = take_lowest(m);
        const unsigned n0 = d0;
        const unsigned n1 = d1 - e0 - 1;
        const unsigned n2 = d2 - e1 - 1;
        const unsigned n3 = d3 - e2 - 1;
        if (((n0 - 1) | (n1 - 1) | (n2 - 1) | (n3 - 1)) >= 8 || ((e0 - d0) | (e1 - d1) | (e2 - d2) | (e3 - d3)) >= 16) {
            break;
        }
        const __m256i words = _mm256_set_epi64x(
            static_cast<long long>(time_word(q + e2 + 1, n3)), static_cast<long long>(time_word(q + e1 + 1, n2)),
            static_cast<long long>(time_word(q + e0 + 1, n1)), static_cast<long long>(time_word(q, n0)));
        // a digit is below 10 in its word; a leading '-' is not
        const __m256i digit_bytes = _mm256_cmpeq_epi8(_mm256_min_epu8(words, _mm256_set1_epi8(9)), words);
        const __m256i minutes = word_values4(words);  // below 10^8
        if (_mm256_movemask_epi8(digit_bytes) != -1 ||
            _mm256_movemask_epi8(_mm256_cmpgt_epi32(minutes, _mm256_set1_epi32(kUpper))) != 0) {
            break;
        }
        const __m256i seconds = _mm256_mul_epu32(_mm256_add_epi32(minutes, _mm256_set1_epi64x(kOffsetMinutes)),
                                                 _mm256_set1_epi64x(kSecondsPerMinute));
        // the ten digits of each: its first two, then eight in lanes
        // (x / 10^8 == x * 2882303762 >> 58 below 2^32)
        const __m256i high = _mm256_srli_epi64(_mm256_mul_epu32(seconds, _mm256_set1_epi64x(2882303762)), 58);
        const __m256i low = _mm256_sub_epi64(seconds, _mm256_mul_epu32(high, _mm256_set1_epi64x(100000000)));
        const __m256i digits = eight_digits4(low);
        // the first two as ASCII in the low two bytes of each lane
        // (x / 10 == x * 6554 >> 16 below 100)
        const __m256i tens = _mm256_mulhi_epu16(high, _mm256_set1_epi16(6554));
        const __m256i ones = _mm256_sub_epi16(high, _mm256_mullo_epi16(tens, lanes16(10)));
        const __m256i first =
            _mm256_add_epi8(_mm256_or_si256(tens, _mm256_slli_epi16(ones, 8)), _mm256_set1_epi64x(0x3030));
        // each number's ten digits in the first ten bytes of a 128-bit
        // lane: numbers 0 and 2 in `even`, 1 and 3 in `odd`
        const __m256i even = _mm256_blend_epi16(_mm256_slli_si256(digits, 2), first, 1);
        const __m256i odd = _mm256_blend_epi16(_mm256_srli_si256(digits, 6), _mm256_srli_si256(first, 8), 1);
        o = write_pair(o, _mm256_castsi256_si128(even), q + d0, e0 - d0);
        o = write_pair(o, _mm256_castsi256_si128(odd), q + d1, e1 - d1);
        o = write_pair(o, _mm256_extracti128_si256(even, 1), q + d2, e2 - d2);
        o = write_pair(o, _mm256_extracti128_si256(odd, 1), q + d3, e3 - d3);
        q += e3 + 1;
        i += 8;
    }
    _mm256_zeroupper();
    if (i != first_i) {
        p = q - 1;  // the delimiter after the last pair
    }
    if (i != first_i || first_i > 0) {
        --o;  // that delimiter, or the ',' before no pair
    }
    if (count - i >= 4) {
        return convert_sse2(o, p, end, i, count);  // the rest two at a time
    }
    return o;
}

#undef KEEPA_AVX2

#endif

}  // namespace

char* convert(char* o, const unsigned char*& p, const unsigned char* end, std::size_t& i, std::size_t count) {
#ifdef KEEPA_SCAN_X86
    switch (scan::active()) {
    case scan::Kernel::kAvx2:
        return convert_avx2(o, p, end, i, count);
    case scan::Kernel::kSse2:
        return convert_sse2(o, p, end, i, count);
    default:
        break;
    }
#else
    (void)p;
    (void)end;
    (void)i;
    (void)count;
#endif
    return o;
}

}  // namespace keepa::json::pairs
