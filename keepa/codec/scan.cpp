// The codec's block kernels and their dispatch (see scan.h). The int array
// scan classifies 64 bytes at a time into bit masks (one bit per byte:
// digits, zeros, commas, minus signs, closing brackets) and checks the
// grammar on the masks, carrying the last byte's bits into the next block.
// Only the loading of the masks differs between the kernels.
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

struct Masks {
    std::uint64_t digit;
    std::uint64_t zero;
    std::uint64_t comma;
    std::uint64_t minus;
    std::uint64_t close;
};

// The masks of the n < 64 bytes at p; the bytes past them count as
// neither of the classes, which ends the scan unless a ']' came first.
Masks tail_masks(const unsigned char* p, std::size_t n) {
    Masks m{};
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        const std::uint64_t bit = std::uint64_t{1} << i;
        m.digit |= c >= '0' && c <= '9' ? bit : 0;
        m.zero |= c == '0' ? bit : 0;
        m.comma |= c == ',' ? bit : 0;
        m.minus |= c == '-' ? bit : 0;
        m.close |= c == ']' ? bit : 0;
    }
    return m;
}

// The grammar of an int array on the masks of its blocks, in order.
class IntGrammar {
public:
    // 1: the array closed in this block (`out` set), -1: it is not one the
    // kernel takes, 0: it goes on in the next block.
    int block(const Masks& m, std::size_t base, IntArray* out) {
        const std::uint64_t sep = (m.comma << 1) | sep_in_;  // after a ',' (or the '[')
        const std::uint64_t after_minus = (m.minus << 1) | minus_in_;
        const std::uint64_t after_digit = (m.digit << 1) | digit_in_;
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
        bad |= ((leading_zero << 1) | zero_in_) & m.digit & inside;  // 0 followed by digits
        if (bad) {
            return -1;
        }
        canonical_ = canonical_ && (after_minus & m.zero & inside) == 0;  // -0
        const std::uint64_t digits = m.digit & inside;
        if (canonical_) {
            canonical_ = !long_run(digits);
        }
        count_ += static_cast<std::size_t>(std::popcount(m.comma & inside));
        if (end_bit) {
            out->close = base + static_cast<std::size_t>(std::countr_zero(end_bit));
            out->count = count_ + 1;
            out->canonical = canonical_;
            return 1;
        }
        sep_in_ = m.comma >> 63;
        minus_in_ = m.minus >> 63;
        digit_in_ = m.digit >> 63;
        zero_in_ = leading_zero >> 63;
        return 0;
    }

private:
    // Whether a run of 19 digits or more ends or lies in this block; keeps
    // the length of the run that reaches its last byte.
    bool long_run(std::uint64_t digits) {
        if (digits == ~std::uint64_t{0}) {
            run_ += 64;
            return run_ >= 19;
        }
        const auto first = static_cast<std::size_t>(std::countr_one(digits));
        if (run_ + first >= 19) {
            return true;
        }
        // bit i: the 19 bytes from i are digits
        std::uint64_t x = digits & (digits >> 1);
        x &= x >> 2;
        x &= x >> 4;
        x &= x >> 8;
        x &= x >> 3;
        run_ = static_cast<std::size_t>(std::countl_one(digits));
        return x != 0;
    }

    std::uint64_t sep_in_ = 1;
    std::uint64_t minus_in_ = 0;
    std::uint64_t digit_in_ = 0;
    std::uint64_t zero_in_ = 0;
    std::size_t run_ = 0;
    std::size_t count_ = 0;
    bool canonical_ = true;
};

#ifdef KEEPA_SCAN_X86

inline std::uint64_t bits16(__m128i x) { return static_cast<std::uint16_t>(_mm_movemask_epi8(x)); }

inline Masks masks_sse2(const unsigned char* p) {
    Masks m{};
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
        const int shift = 16 * k;
        m.digit |= bits16(digit) << shift;
        m.zero |= bits16(_mm_cmpeq_epi8(t, _mm_setzero_si128())) << shift;
        m.comma |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))) << shift;
        m.minus |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))) << shift;
        m.close |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8(']'))) << shift;
    }
    return m;
}

bool int_array_sse2(const unsigned char* s, std::size_t base, std::size_t len, IntArray* out) {
    IntGrammar grammar;
    for (; len - base >= 64; base += 64) {
        const int r = grammar.block(masks_sse2(s + base), base, out);
        if (r != 0) {
            return r > 0;
        }
    }
    return grammar.block(tail_masks(s + base, len - base), base, out) > 0;
}

__attribute__((target("avx2"))) inline std::uint64_t bits32(__m256i x) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
}

__attribute__((target("avx2"))) inline Masks masks_avx2(const unsigned char* p) {
    Masks m{};
    for (int k = 0; k < 2; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        const __m256i t = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
        const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(9)), t);
        const int shift = 32 * k;
        m.digit |= bits32(digit) << shift;
        m.zero |= bits32(_mm256_cmpeq_epi8(t, _mm256_setzero_si256())) << shift;
        m.comma |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(','))) << shift;
        m.minus |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('-'))) << shift;
        m.close |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(']'))) << shift;
    }
    return m;
}

__attribute__((target("avx2"))) bool int_array_avx2(const unsigned char* s, std::size_t base, std::size_t len,
                                                    IntArray* out) {
    IntGrammar grammar;
    for (; len - base >= 64; base += 64) {
        const int r = grammar.block(masks_avx2(s + base), base, out);
        if (r != 0) {
            _mm256_zeroupper();
            return r > 0;
        }
    }
    _mm256_zeroupper();
    return grammar.block(tail_masks(s + base, len - base), base, out) > 0;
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
// Whether the processor has AVX2 and the system saves its registers, asked
// of the processor itself (the compiler's own test needs a runtime that not
// every toolchain fills in).
bool has_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return false;
    }
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    if ((low & 6) != 6) {  // the XMM and YMM state
        return false;
    }
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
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
