// What the codec's native rules assume of zelvik.keepa.time: the offset and
// the contents of its two key sets as the module creates them (rules/constants.h).
// The codec's module checks at every call that the time module still holds
// these, and its enrichment applies them.
#pragma once

#include "rules/constants.h"

namespace keepa::json {

using keepa::kExactKeys;
using keepa::kOffsetMinutes;
using keepa::kSkipKeys;

}  // namespace keepa::json
