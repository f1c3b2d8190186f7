// Block kernels of the codec: the scans that look at many bytes of JSON
// text at a time, each with a portable form and, on x86-64, forms for
// SSE2 (always there) and AVX2 (chosen at run time when the processor has
// it). One kernel set is in use for the whole process, chosen when the
// module loads (the best the processor has, or the one named by the
// environment variable ZELVIK_KEEPA_CODEC_KERNEL); the tests select each
// in turn. Every kernel reads only inside [from, len): a block that the
// text does not fill is copied out and padded first.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__SSE2__)
#define KEEPA_SCAN_X86 1
#include <emmintrin.h>
#endif

namespace keepa::json::scan {

enum class Kernel : int { kPortable = 0, kSse2 = 1, kAvx2 = 2 };

// The names of the kernels, by Kernel.
constexpr const char* kKernelNames[] = {"portable", "sse2", "avx2"};
constexpr int kKernelCount = 3;

// What the processor can run.
bool available(Kernel k);
// The best kernel the processor has.
Kernel best();
Kernel active();
// Selects `k`, which must be available.
void select(Kernel k);

// An int array read by int_array.
struct IntArray {
    std::size_t close;  // offset of its ']'
    std::size_t count;  // ints in it
    bool canonical;     // no -0 and no int of 19 digits or more
};

// The first offset in [from, len) of a byte that is '"', '\\', below 0x20
// or above 0x7F, or len when there is none.
std::size_t string_stop(const unsigned char* s, std::size_t from, std::size_t len);

// The rest of an int array whose first element starts at `from`, when it
// is ints between single commas up to its ']' (no whitespace), each of the
// form -?(0|[1-9][0-9]*); true with `out` set, false for anything else
// (which the caller reads its own way). The portable kernel always says
// false: its caller's own loop is the portable path.
bool int_array(const unsigned char* s, std::size_t from, std::size_t len, IntArray* out);

#ifdef KEEPA_SCAN_X86
// The bytes among the 16 at p (all readable) that are ',' or ']', as bits.
inline unsigned delimiters16(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i d = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
    return static_cast<unsigned>(_mm_movemask_epi8(d));
}

// The bytes among the 64 at p (all readable) that are ',' or ']', as bits.
inline std::uint64_t delimiters64(const unsigned char* p) {
    return static_cast<std::uint64_t>(delimiters16(p)) | static_cast<std::uint64_t>(delimiters16(p + 16)) << 16 |
           static_cast<std::uint64_t>(delimiters16(p + 32)) << 32 |
           static_cast<std::uint64_t>(delimiters16(p + 48)) << 48;
}

// The eight digits of each of a and b (both below 10^8) as ASCII, those of
// a in the low eight bytes, those of b in the high eight: split into fours,
// pairs and digits in lanes, each step a multiply and a shift that are
// exact for the lane's range (x / 10^4 == x * 109951163 >> 40 below 10^8,
// x / 100 == (x * 5243 >> 16) >> 3 below 10^4, x / 10 == x * 6554 >> 16
// below 100), as write_seconds does it for one; a and b in the 64-bit
// lanes of x.
inline __m128i eight_digits_lanes(__m128i x) {
    const __m128i q = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi64x(109951163)), 40);
    const __m128i r = _mm_sub_epi64(x, _mm_mul_epu32(q, _mm_set1_epi64x(10000)));
    const __m128i fours = _mm_or_si128(q, _mm_slli_epi64(r, 32));  // lanes of 32 bits
    const __m128i h = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);
    const __m128i pairs =
        _mm_or_si128(h, _mm_slli_epi32(_mm_sub_epi16(fours, _mm_mullo_epi16(h, _mm_set1_epi16(100))), 16));
    const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));  // lanes of 16 bits
    const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
    return _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));
}

// The same for a and b as ints.
inline __m128i eight_digits2(std::uint32_t a, std::uint32_t b) {
    return eight_digits_lanes(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)));
}

// The values of two words of digits as digits_word8 makes them, a's in
// the low 64-bit lane and b's in the high one: as word_value8 combines
// them, in lanes (the first digit of each pair is its low byte, the first
// pair of each four its low half, the first four of each eight its low
// half).
inline __m128i word_values2(std::uint64_t a, std::uint64_t b) {
    const __m128i x = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
    const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(x, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)),
                                        _mm_srli_epi16(x, 8));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x10064));  // 100 * first + second
    return _mm_add_epi64(_mm_mul_epu32(fours, _mm_set1_epi64x(10000)), _mm_srli_epi64(fours, 32));
}
#else
inline unsigned delimiters16(const unsigned char* p) {
    unsigned m = 0;
    for (unsigned i = 0; i < 16; ++i) {
        m |= static_cast<unsigned>(p[i] == ',' || p[i] == ']') << i;
    }
    return m;
}
#endif

}  // namespace keepa::json::scan
