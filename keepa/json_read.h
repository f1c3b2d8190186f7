// The codec's reader: validates one JSON document in UTF-8 as the host's
// json module reads it, and records its arrays and objects in document order
// for the enriching writer. It accepts only what the native path can prove
// it handles like the object route (see read_document); for anything else
// the caller takes the object route, which raises the host's own errors.
#pragma once

#include <cstddef>
#include <vector>

namespace keepa::json {

// One array or object of a validated document.
struct Container {
    std::size_t end;    // offset just after its closing bracket
    std::size_t next;   // index of the first container after its subtree
    std::size_t count;  // elements, or entries
    bool derived_like;  // an object with a key that a derived field could be named
    bool canonical;     // its text is exactly what json.dumps writes for it:
                        // no whitespace, no escape, no float, no -0, no int
                        // of 19 digits or more
    bool has_object;    // an object is part of it (itself included)
    bool all_ints;      // an array of ints only (possibly empty)
};

// Reads text[0, len). True when the document is strict JSON (what
// json.loads accepts, without the NaN and Infinity words), is valid UTF-8
// without surrogates and without a byte order mark, nests at most
// `max_depth` containers deep, holds no object with a repeated key and no
// string escape of a lone surrogate; `out` then holds its containers.
// Never reads outside the range. May throw std::bad_alloc.
bool read_document(const unsigned char* text, std::size_t len, int max_depth, std::vector<Container>& out);

}  // namespace keepa::json
