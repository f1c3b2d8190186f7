// The codec's reader: validates one JSON document in UTF-8 as the host's
// json module reads it, and records its arrays and objects in document order
// for the enriching writer. It accepts only what the native path can prove
// it handles like the object route (see read_document); for anything else
// the caller takes the object route, which raises the host's own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keepa::json {

// One array or object of a validated document (16 bytes: a document of
// many small containers needs a bounded multiple of its own size).
struct Container {
    std::uint64_t end;               // offset just after its closing bracket
    std::uint32_t subtree;           // containers inside it: the next one after it is
                                     // this one's index + 1 + subtree
    std::uint32_t count : 28;        // elements, or entries
    std::uint32_t derived_like : 1;  // an object with a key that a derived
                                     // field could be named
    std::uint32_t canonical : 1;     // its text is exactly what json.dumps
                                     // writes for it: no whitespace, no escape,
                                     // no float, no -0, no int of 19 digits or more
    std::uint32_t has_object : 1;    // an object is part of it (itself included)
    std::uint32_t all_ints : 1;      // an array of ints only (possibly empty)
};

static_assert(sizeof(Container) == 16);

// Beyond these a document takes the object route.
constexpr std::uint32_t kMaxCount = (1u << 28) - 1;
constexpr std::uint32_t kMaxSubtree = 0xFFFFFFFFu;

// Reads text[0, len). True when the document is strict JSON (what
// json.loads accepts, without the NaN and Infinity words), is valid UTF-8
// without surrogates and without a byte order mark, nests at most
// `max_depth` containers deep, holds no object with a repeated key and no
// string escape of a lone surrogate, and no container beyond the limits
// above; `out` then holds its containers.
// Never reads outside the range (trust rule 10 in ARCHITECTURE.md). May
// throw std::bad_alloc.
bool read_document(const unsigned char* text, std::size_t len, int max_depth, std::vector<Container>& out);

}  // namespace keepa::json
