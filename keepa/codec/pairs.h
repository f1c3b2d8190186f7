// The codec's pair-series kernels: the pairs of a pair series in canonical
// text written with their times converted to Unix seconds, several pairs at
// a time. An SSE2 form (two pairs at a time) and an AVX2 form (four), chosen
// with the block kernels of scan.h; the portable kernel leaves every pair to
// the enricher's own loop, which is the definition these forms follow.
#pragma once

#include <cstddef>

namespace keepa::json::pairs {

// Writes pairs of a pair series in canonical text (ints of at most 18
// digits between single commas, no whitespace, no -0), from element i on
// (i even; p at the ',' before it, or at its first byte when i is 0), as
// the enricher's pair loop writes them: a time that is not negative and at
// most the upper minute as its Unix seconds (ten digits), anything else as
// it is, each value as it is. Writes as many pairs as the kernel takes in a
// row (none with the portable kernel), and leaves the rest to the caller:
// p at the delimiter after the last pair written, i at the element after
// it; returns the end of o. Reads only before `end`, the end of the text
// (trust rule 10 in ARCHITECTURE.md); o needs room for the pairs' text and
// 11 bytes per element, plus 16.
char* convert(char* o, const unsigned char*& p, const unsigned char* end, std::size_t& i, std::size_t count);

}  // namespace keepa::json::pairs
