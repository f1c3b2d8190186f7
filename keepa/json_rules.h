// What the codec's native rules assume of zelvik.keepa.time: the contents of
// its two key sets and its offset as the module creates them. The codec's
// module checks at every call that the time module still holds these, and
// its enrichment applies them.
#pragma once

#include <string_view>

namespace keepa::json {

constexpr long kOffsetMinutes = 21564000;  // KEEPA_TIME_OFFSET_MINUTES

constexpr std::string_view kSkipKeys[] = {"timestamp",  "requesttime", "processingtimeinms", "refillin",
                                          "refillrate", "tokensleft",  "tokensconsumed"};
constexpr std::string_view kExactKeys[] = {"lastupdate",      "lastpricechange",  "lastratingupdate",
                                           "laststockupdate", "lastoffersupdate", "tracking since",
                                           "trackingsince",   "listedsince",      "lastseen"};

}  // namespace keepa::json
