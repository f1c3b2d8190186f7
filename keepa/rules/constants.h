// What the exec step of zelvik.keepa.time puts into its namespace besides
// the functions: the offset and the contents of the two key sets. The codec
// relies on the same values (and checks at every call that the namespace
// still holds them). Pure C++, no objects.
#pragma once

#include <string_view>

namespace keepa {

constexpr long kOffsetMinutes = 21564000;  // KEEPA_TIME_OFFSET_MINUTES: Keepa's epoch in Unix minutes

// _SKIP_TIME_KEYS
constexpr std::string_view kSkipKeys[] = {"timestamp",  "requesttime", "processingtimeinms", "refillin",
                                          "refillrate", "tokensleft",  "tokensconsumed"};
// _EXACT_TIME_KEYS
constexpr std::string_view kExactKeys[] = {"lastupdate",      "lastpricechange",  "lastratingupdate",
                                           "laststockupdate", "lastoffersupdate", "tracking since",
                                           "trackingsince",   "listedsince",      "lastseen"};

}  // namespace keepa
