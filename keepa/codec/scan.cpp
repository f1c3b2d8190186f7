// The codec's block kernels and their dispatch (see scan.h). The int array
// scan classifies 64 bytes at a time into bit masks (one bit per byte:
// digits, zeros, minus signs, commas, closing brackets) and checks the
// grammar on the masks, carrying the last byte's bits into the next block.
// The SSE2 and AVX2 kernels differ in how they load the masks and count
// the commas.
#include "codec/scan.h"

#include <bit>
#include <cstring>

#ifdef KEEPA_SCAN_X86
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace keepa::json::scan {

namespace {

// ------------------------------------------------------------ strings

std::size_t string_stop_portable(const unsigned char* s, std::size_t i, std::size_t len) {
    for (; i < len; ++i) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\' || c < 0x20 || c > 0x7F) {
            return i;
        }
    }
    return len;
}

#ifdef KEEPA_SCAN_X86

// As signed bytes, a byte is below 0x20 or above 0x7F when it is below 0x20.
inline unsigned stops16(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i other = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), other)));
}

std::size_t string_stop_sse2(const unsigned char* s, std::size_t i, std::size_t len) {
    for (; len - i >= 16; i += 16) {
        const unsigned m = stops16(s + i);
        if (m) {
            return i + static_cast<unsigned>(std::countr_zero(m));
        }
    }
    return string_stop_portable(s, i, len);
}

__attribute__((target("avx2"))) std::size_t string_stop_avx2(const unsigned char* s, std::size_t i, std::size_t len) {
    for (; len - i >= 32; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
        const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
        const __m256i other = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
        const auto m =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(quote, backslash), other)));
        if (m) {
            _mm256_zeroupper();
            return i + static_cast<unsigned>(std::countr_zero(m));
        }
    }
    _mm256_zeroupper();
    return string_stop_sse2(s, i, len);
}

#endif

// ------------------------------------------------------------ int arrays

// The int array kernels take an array in two tiers. The hot loop looks at
// a block's digits, zeros, minus signs and commas only, under rules that
// hold for a block the array fills (no ']' in it): every byte is one of the
// four; a ',' follows a digit; a '-' follows a ',' (or the '['); a leading
// zero (a '0' after a non-digit) is not followed by a digit. The rules on
// adjacent non-digits follow from these: only ",-" may be adjacent, and a
// '-' or ',' is followed by a digit or, after a ',', a '-'. The hot loop
// also reads the block of the ']' when the bytes before it keep these rules
// and the ']' follows a digit. Any other block that breaks a rule, the
// padded tail and the blocks where a long run may lie go to careful_block,
// which checks the whole grammar on the bytes up to the ']'.
//
// -0 and ints of 19 digits or more clear `canonical`. A run of 19 digits or
// more holds a whole aligned group of 8 bytes of digits (a zero byte of the
// non-digit mask), so runs are counted only in a block that has one, and
// in the block after one whose last 8 bytes are digits.

// Bit i of each: byte i of a block of 64 is a digit, a '0', a '-', a ',',
// a ']'.
struct Masks {
    std::uint64_t digit;
    std::uint64_t zero;
    std::uint64_t minus;
    std::uint64_t comma;
    std::uint64_t close;
};

// What a block leaves to the next: the bits of its last byte (in bit 63),
// the commas so far, and whether runs are still counted.
struct Carry {
    std::uint64_t nondigit = ~std::uint64_t{0};    // the '[' is a non-digit
    std::uint64_t comma = std::uint64_t{1} << 63;  // and ends an element
    std::uint64_t lead_zero = 0;                   // zeros that start an int
    std::size_t commas = 0;
    std::uint64_t live = ~std::uint64_t{0};  // all ones while canonical
    std::uint64_t pending = 0;               // 1: the next block counts runs
};

constexpr std::uint64_t kByteLows = 0x0101010101010101;
constexpr std::uint64_t kByteHighs = 0x8080808080808080;

// Whether `digits` (a block's, bit i for byte i) has a run of 19 or more,
// counting the `run_in` digits that end the block before it.
inline bool long_run(std::uint64_t digits, std::size_t run_in) {
    if (run_in + static_cast<std::size_t>(std::countr_one(digits)) >= 19) {
        return true;
    }
    // bit i: the 19 bytes from i are digits
    std::uint64_t x = digits & (digits >> 1);
    x &= x >> 2;
    x &= x >> 4;
    x &= x >> 8;
    x &= x >> 3;
    return x != 0;
}

// `x` moved up one bit, with the top bit of `in` (the block before) below.
inline std::uint64_t shift_in(std::uint64_t x, std::uint64_t in) { return (x << 1) | (in >> 63); }

// What the hot loop's step finds in a block, bit i for byte i.
struct Step {
    std::uint64_t broken;          // rules broken
    std::uint64_t negative_zero;   // -0
    std::uint64_t group;           // aligned groups of 8 digits, while runs are counted
    std::uint64_t after_nondigit;  // bytes after a non-digit
    bool keeps() const { return (broken | negative_zero | group) == 0; }
};

// The hot loop's step on a block of these masks; the carry words are the
// block's own after it, whatever it finds (from_block makes them again when
// the hot loop stops). `highs` is kByteHighs while runs are counted, else 0.
[[gnu::always_inline]] inline Step hot_block(std::uint64_t digit, std::uint64_t zero, std::uint64_t minus,
                                             std::uint64_t comma, std::uint64_t highs, std::uint64_t& nondigit_in,
                                             std::uint64_t& comma_in, std::uint64_t& lead_zero_in) {
    const std::uint64_t nondigit = ~digit;
    const std::uint64_t after_nondigit = shift_in(nondigit, nondigit_in);
    const std::uint64_t after_comma = shift_in(comma, comma_in);
    const std::uint64_t lead_zero = zero & after_nondigit;
    // a '-' not after a ',', a ',' after a non-digit, a 0 followed by
    // digits, a byte of no class
    const std::uint64_t broken = (minus & ~after_comma) | (comma & after_nondigit) |
                                 (shift_in(lead_zero, lead_zero_in) & digit) | ~(digit | minus | comma);
    nondigit_in = nondigit;
    comma_in = comma;
    lead_zero_in = lead_zero;
    return Step{broken, lead_zero & ~after_comma, (nondigit - kByteLows) & digit & highs, after_nondigit};
}

// Where the hot loop stops at a block that holds the array's ']' (bit
// `close`, the first of the block's) and keeps the rules before it, with no
// group of 8 digits: the array as careful_block would read it, into `out`
// (`commas` those before the block, `live` as in Carry); false for any
// other block, which careful_block then reads.
[[gnu::always_inline]] inline bool closes_here(const Step& step, std::uint64_t close, std::uint64_t comma,
                                               std::size_t commas, std::uint64_t live, std::size_t base,
                                               IntArray* out) {
    const std::uint64_t end_bit = close & (0 - close);
    const std::uint64_t inside = end_bit - 1;
    if (close == 0 || ((step.broken | step.group) & inside) != 0 || (step.after_nondigit & end_bit) != 0) {
        return false;
    }
    out->close = base + static_cast<std::size_t>(std::countr_zero(close));
    out->count = commas + static_cast<std::size_t>(std::popcount(comma & inside)) + 1;
    out->canonical = live != 0 && (step.negative_zero & inside) == 0;
    return true;
}

// The offset hot_sse2 and hot_avx2 answer when the array closed.
constexpr std::size_t kClosed = ~std::size_t{0};

// The carry words that a block of these masks leaves, when the hot loop
// took it (every byte a digit, '-' or ',', no group of 8 digits).
inline void from_block(const Masks& m, Carry& k) {
    k.nondigit = ~m.digit;
    k.comma = m.comma;
    k.lead_zero = m.zero & (~m.digit << 1);  // bit 63 is all that counts
    k.pending = 0;
}

// The whole grammar on one block. 1: the array closed in it (`out` set),
// -1: it is not one the kernels take, 0: it goes on in the next block
// (`k` updated).
[[gnu::noinline]] int careful_block(const Masks& m, std::size_t base, Carry& k, IntArray* out) {
    const std::uint64_t sep_in = k.comma >> 63;
    const std::uint64_t digit_in = ~k.nondigit >> 63;
    const std::uint64_t minus_in = (k.nondigit >> 63) & ~sep_in;
    const std::uint64_t sep = (m.comma << 1) | sep_in;  // after a ',' (or the '[')
    const std::uint64_t after_minus = (m.minus << 1) | minus_in;
    const std::uint64_t after_digit = (m.digit << 1) | digit_in;
    std::uint64_t inside = ~std::uint64_t{0};  // bytes before the ']'
    std::uint64_t end_bit = 0;
    if (m.close) {
        end_bit = m.close & (0 - m.close);
        inside = end_bit - 1;
    }
    const std::uint64_t checked = inside | end_bit;
    const std::uint64_t other = ~(m.digit | m.comma | m.minus | m.close);
    const std::uint64_t starts = m.digit & (sep | after_minus);
    const std::uint64_t leading_zero = m.zero & starts;
    std::uint64_t bad = other & inside;
    bad |= sep & ~(m.digit | m.minus) & checked;  // an element that is not an int
    bad |= m.minus & ~sep & inside;               // '-' inside an int
    bad |= after_minus & ~m.digit & checked;      // '-' without digits
    bad |= ((m.comma & inside) | end_bit) & ~after_digit;
    bad |= ((leading_zero << 1) | (k.lead_zero >> 63)) & m.digit & inside;  // 0 followed by digits
    if (bad) {
        return -1;
    }
    bool canonical = k.live != 0 && (after_minus & m.zero & inside) == 0;  // -0
    if (canonical) {
        canonical = !long_run(m.digit & inside, static_cast<std::size_t>(std::countl_zero(k.nondigit)));
    }
    k.commas += static_cast<std::size_t>(std::popcount(m.comma & inside));
    if (end_bit) {
        out->close = base + static_cast<std::size_t>(std::countr_zero(end_bit));
        out->count = k.commas + 1;
        out->canonical = canonical;
        return 1;
    }
    k.nondigit = ~m.digit;
    k.comma = m.comma;
    k.lead_zero = leading_zero;
    k.live = canonical ? ~std::uint64_t{0} : 0;
    k.pending = canonical && (m.digit >> 56) == 0xFF;
    return 0;
}

#ifdef KEEPA_SCAN_X86

// The last n < 64 bytes of a text, copied out with zeros after them (which
// are of no class: the array ends there unless a ']' came first).
struct Tail {
    unsigned char bytes[64];
    Tail(const unsigned char* p, std::size_t n) {
        std::memset(bytes, 0, sizeof bytes);
        if (n != 0) {
            std::memcpy(bytes, p, n);
        }
    }
};

inline std::uint64_t bits16(__m128i x) { return static_cast<unsigned>(_mm_movemask_epi8(x)); }

inline std::uint64_t bits64(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
    return bits16(x0) | bits16(x1) << 16 | bits16(x2) << 32 | bits16(x3) << 48;
}

// The digits among 16 bytes: those whose byte + 0x50 is below -118 as a
// signed byte ('0' + 0x50 is -128, '9' + 0x50 is -119).
inline __m128i digits_sse2(__m128i v) {
    return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x50)), _mm_set1_epi8(-118));
}

inline std::uint64_t equal_sse2(__m128i v0, __m128i v1, __m128i v2, __m128i v3, char c) {
    const __m128i x = _mm_set1_epi8(c);
    return bits64(_mm_cmpeq_epi8(v0, x), _mm_cmpeq_epi8(v1, x), _mm_cmpeq_epi8(v2, x), _mm_cmpeq_epi8(v3, x));
}

inline Masks masks_sse2(const unsigned char* p) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    return Masks{bits64(digits_sse2(v0), digits_sse2(v1), digits_sse2(v2), digits_sse2(v3)),
                 equal_sse2(v0, v1, v2, v3, '0'), equal_sse2(v0, v1, v2, v3, '-'), equal_sse2(v0, v1, v2, v3, ','),
                 equal_sse2(v0, v1, v2, v3, ']')};
}

// The sum of the two 64-bit lanes of x.
inline std::size_t lane_sum(__m128i x) {
    return static_cast<std::size_t>(_mm_cvtsi128_si64(x)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
}

// The ']' of the 64 bytes at p, loaded again: the hot loop keeps no vector
// live for it (SSE2 has 16 registers).
[[gnu::noinline]] std::uint64_t closes_sse2(const unsigned char* p) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    return equal_sse2(v0, v1, v2, v3, ']');
}

// The hot loop from the block at `base`: kClosed when it read the array
// up to its ']' (`out` set), else the offset of the first block that it
// leaves to careful_block (or of the tail), with the commas before it
// added to `k` (its carry words are those of the block before, which
// from_block makes when the loop took that one). SSE2 has
// no popcount: the commas of each byte column are summed into the two
// 64-bit lanes of `sums` (negated masks, then the sum of absolute
// differences against zero).
[[gnu::noinline]] std::size_t hot_sse2(const unsigned char* s, std::size_t base, std::size_t len, Carry& k,
                                       IntArray* out) {
    if (k.pending || len - base < 64) {
        return base;
    }
    std::uint64_t nondigit = k.nondigit;
    std::uint64_t comma_in = k.comma;
    std::uint64_t lead_zero = k.lead_zero;
    const std::uint64_t highs = k.live & kByteHighs;
    __m128i sums = _mm_setzero_si128();
    const unsigned char* p = s + base;
    for (const unsigned char* const last = s + len - 64; p <= last; p += 64) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        const __m128i c0 = _mm_cmpeq_epi8(v0, _mm_set1_epi8(','));
        const __m128i c1 = _mm_cmpeq_epi8(v1, _mm_set1_epi8(','));
        const __m128i c2 = _mm_cmpeq_epi8(v2, _mm_set1_epi8(','));
        const __m128i c3 = _mm_cmpeq_epi8(v3, _mm_set1_epi8(','));
        const std::uint64_t comma = bits64(c0, c1, c2, c3);
        const __m128i n = _mm_sub_epi8(_mm_setzero_si128(), _mm_add_epi8(_mm_add_epi8(c0, c1), _mm_add_epi8(c2, c3)));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(n, _mm_setzero_si128()));  // this block's too
        const Step step = hot_block(bits64(digits_sse2(v0), digits_sse2(v1), digits_sse2(v2), digits_sse2(v3)),
                                    equal_sse2(v0, v1, v2, v3, '0'), equal_sse2(v0, v1, v2, v3, '-'), comma, highs,
                                    nondigit, comma_in, lead_zero);
        if (!step.keeps()) {
            const std::size_t before = k.commas + lane_sum(sums) - static_cast<std::size_t>(std::popcount(comma));
            if (closes_here(step, closes_sse2(p), comma, before, k.live, static_cast<std::size_t>(p - s), out)) {
                return kClosed;
            }
            k.commas = before;
            return static_cast<std::size_t>(p - s);
        }
    }
    k.commas += lane_sum(sums);
    return static_cast<std::size_t>(p - s);
}

bool int_array_sse2(const unsigned char* s, std::size_t base, std::size_t len, IntArray* out) {
    Carry k;
    for (;;) {
        const std::size_t from = base;
        base = hot_sse2(s, base, len, k, out);
        if (base == kClosed) {
            return true;
        }
        if (base != from) {
            from_block(masks_sse2(s + base - 64), k);
        }
        const bool tail = len - base < 64;
        const int r =
            careful_block(tail ? masks_sse2(Tail(s + base, len - base).bytes) : masks_sse2(s + base), base, k, out);
        if (r != 0 || tail) {
            return r > 0;
        }
        base += 64;
    }
}

#define KEEPA_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

KEEPA_AVX2 inline std::uint64_t bits64(__m256i lo, __m256i hi) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
}

KEEPA_AVX2 inline __m256i digits_avx2(__m256i v) {
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(-118), _mm256_add_epi8(v, _mm256_set1_epi8(0x50)));
}

KEEPA_AVX2 inline std::uint64_t equal_avx2(__m256i v0, __m256i v1, char c) {
    return bits64(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(c)), _mm256_cmpeq_epi8(v1, _mm256_set1_epi8(c)));
}

KEEPA_AVX2 inline Masks masks_avx2(const unsigned char* p) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return Masks{bits64(digits_avx2(v0), digits_avx2(v1)), equal_avx2(v0, v1, '0'), equal_avx2(v0, v1, '-'),
                 equal_avx2(v0, v1, ','), equal_avx2(v0, v1, ']')};
}

// The hot loop, as hot_sse2.
[[gnu::noinline]] KEEPA_AVX2 std::size_t hot_avx2(const unsigned char* s, std::size_t base, std::size_t len, Carry& k,
                                                  IntArray* out) {
    if (k.pending || len - base < 64) {
        return base;
    }
    std::uint64_t nondigit = k.nondigit;
    std::uint64_t comma_in = k.comma;
    std::uint64_t lead_zero = k.lead_zero;
    std::size_t commas = k.commas;
    const std::uint64_t highs = k.live & kByteHighs;
    const unsigned char* p = s + base;
    for (const unsigned char* const last = s + len - 64; p <= last; p += 64) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const std::uint64_t comma = equal_avx2(v0, v1, ',');
        const Step step = hot_block(bits64(digits_avx2(v0), digits_avx2(v1)), equal_avx2(v0, v1, '0'),
                                    equal_avx2(v0, v1, '-'), comma, highs, nondigit, comma_in, lead_zero);
        if (!step.keeps()) {
            if (closes_here(step, equal_avx2(v0, v1, ']'), comma, commas, k.live, static_cast<std::size_t>(p - s),
                            out)) {
                _mm256_zeroupper();
                return kClosed;
            }
            break;
        }
        commas += static_cast<std::size_t>(std::popcount(comma));
    }
    k.commas = commas;
    _mm256_zeroupper();
    return static_cast<std::size_t>(p - s);
}

KEEPA_AVX2 bool int_array_avx2(const unsigned char* s, std::size_t base, std::size_t len, IntArray* out) {
    Carry k;
    for (;;) {
        const std::size_t from = base;
        base = hot_avx2(s, base, len, k, out);
        if (base == kClosed) {
            return true;
        }
        if (base != from) {
            from_block(masks_avx2(s + base - 64), k);
        }
        const bool tail = len - base < 64;
        const int r =
            careful_block(tail ? masks_avx2(Tail(s + base, len - base).bytes) : masks_avx2(s + base), base, k, out);
        if (r != 0 || tail) {
            _mm256_zeroupper();
            return r > 0;
        }
        base += 64;
    }
}

#endif

bool int_array_portable(const unsigned char*, std::size_t, std::size_t, IntArray*) { return false; }

// ------------------------------------------------------------ dispatch

struct Table {
    std::size_t (*string_stop)(const unsigned char*, std::size_t, std::size_t);
    bool (*int_array)(const unsigned char*, std::size_t, std::size_t, IntArray*);
};

constexpr Table kTables[] = {
    {string_stop_portable, int_array_portable},
#ifdef KEEPA_SCAN_X86
    {string_stop_sse2, int_array_sse2},
    {string_stop_avx2, int_array_avx2},
#else
    {string_stop_portable, int_array_portable},
    {string_stop_portable, int_array_portable},
#endif
};

Kernel g_active = Kernel::kPortable;
const Table* g_table = &kTables[0];

#ifdef KEEPA_SCAN_X86
// Whether the processor has AVX2 (and the BMI1, BMI2 and POPCNT that its
// kernel uses) and the system saves its registers, asked of the processor
// itself (the compiler's own test needs a runtime that not every toolchain
// fills in).
bool has_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX) || !(c & bit_POPCNT)) {
        return false;
    }
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    if ((low & 6) != 6) {  // the XMM and YMM state
        return false;
    }
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) && (b & bit_BMI) && (b & bit_BMI2);
}
#endif

}  // namespace

bool available(Kernel k) {
    switch (k) {
    case Kernel::kPortable:
        return true;
#ifdef KEEPA_SCAN_X86
    case Kernel::kSse2:
        return true;
    case Kernel::kAvx2: {
        static const bool avx2 = has_avx2();
        return avx2;
    }
#endif
    default:
        return false;
    }
}

Kernel best() {
    for (int k = kKernelCount - 1; k > 0; --k) {
        if (available(static_cast<Kernel>(k))) {
            return static_cast<Kernel>(k);
        }
    }
    return Kernel::kPortable;
}

Kernel active() { return g_active; }

void select(Kernel k) {
    g_active = k;
    g_table = &kTables[static_cast<int>(k)];
}

std::size_t string_stop(const unsigned char* s, std::size_t from, std::size_t len) {
    return g_table->string_stop(s, from, len);
}

bool int_array(const unsigned char* s, std::size_t from, std::size_t len, IntArray* out) {
    return g_table->int_array(s, from, len, out);
}

}  // namespace keepa::json::scan
