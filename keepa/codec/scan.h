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

// Whether the pair loops may use delimiters16.
inline bool vector_pairs() {
#ifdef KEEPA_SCAN_X86
    return active() != Kernel::kPortable;
#else
    return false;
#endif
}

#ifdef KEEPA_SCAN_X86
// The bytes among the 16 at p (all readable) that are ',' or ']', as bits.
inline unsigned delimiters16(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i d = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
    return static_cast<unsigned>(_mm_movemask_epi8(d));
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
