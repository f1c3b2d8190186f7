// The codec's native enrichment: writes the enriched form of a document that
// read_document accepted, applying the rules of add_keepa_time_conversions
// with the module's own functions, key sets and offset, and writing as
// json.dumps(ensure_ascii=False, separators=(",", ":")) does.
#pragma once

#include "codec/reader.h"
#include "codec/writer.h"

namespace keepa::json {

enum class Outcome {
    kDone,      // `out` holds the enriched document
    kFallback,  // a case left to the object route; nothing is set
    kError      // an exception is set (memory)
};

// Writes the enriched document of text[0, len) with its containers.
// kFallback where the result is not certain to equal the object route's:
// a number outside the 64-bit or double range, a key whose test needs more
// than ASCII, a text value whose reading needs more than ASCII where it
// decides a field, an object where a derived field could replace an entry, a container
// met where the calling thread's C stack runs short.
Outcome enrich_document(const unsigned char* text, std::size_t len, const std::vector<Container>& containers,
                        Output& out);

}  // namespace keepa::json
