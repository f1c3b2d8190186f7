// The key rules of a Keepa payload: the two key sets, how a key is
// normalised before it is compared, the ending rule, the names of the
// derived fields and of the csv field. The time module puts the sets into
// its namespace and interns the names from here; the codec applies the same
// rules to decoded keys. Pure C++, no objects. The texts are literals, so
// data() of each is a C string.
#pragma once

#include <cstddef>
#include <string_view>

namespace keepa::keys {

// _SKIP_TIME_KEYS: normalised keys that are never time fields.
constexpr const char* kSkipName = "_SKIP_TIME_KEYS";
constexpr std::string_view kSkip[] = {"timestamp",  "requesttime", "processingtimeinms", "refillin",
                                      "refillrate", "tokensleft",  "tokensconsumed"};
// _EXACT_TIME_KEYS: normalised keys that are time fields.
constexpr const char* kExactName = "_EXACT_TIME_KEYS";
constexpr std::string_view kExact[] = {"lastupdate",      "lastpricechange",  "lastratingupdate",
                                       "laststockupdate", "lastoffersupdate", "tracking since",
                                       "trackingsince",   "listedsince",      "lastseen"};

// The ending rule: a normalised key outside both sets that ends with one of
// these is a time field.
constexpr std::string_view kTimeEndings[] = {"lastseen", "lastupdate"};

// The characters normalising drops: key.replace("_", "").replace("-", "").lower().
constexpr std::string_view kDropped[] = {"_", "-"};

// The derived fields of a time field, named key + suffix, in the order in
// which they are added: Unix seconds, Unix milliseconds, UTC text.
enum Derived : int { kSecondsField, kMillisField, kUtcField, kDerivedCount };
constexpr std::string_view kDerivedSuffixes[kDerivedCount] = {"UnixSeconds", "UnixMilliseconds", "Utc"};

// The csv field and the field of its converted series.
constexpr std::string_view kCsv = "csv";
constexpr std::string_view kCsvSeries = "csvUnixSeconds";

constexpr bool ends_with(std::string_view s, std::string_view tail) noexcept {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Normalises ASCII `key` into `out` (room for key.size() characters):
// without "_" and "-", ASCII letters lower-cased. Returns the length.
inline std::size_t normalise_ascii(std::string_view key, char* out) noexcept {
    std::size_t n = 0;
    for (char c : key) {
        if (c == kDropped[0][0] || c == kDropped[1][0]) {
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        out[n++] = c;
    }
    return n;
}

// The ending rule for a normalised key.
constexpr bool has_time_ending(std::string_view normalised) noexcept {
    for (std::string_view tail : kTimeEndings) {
        if (ends_with(normalised, tail)) {
            return true;
        }
    }
    return false;
}

// Whether a normalised key ending in `last` could be a time key: whether
// an exact key or a time ending ends in it (the key rule is false for any
// other key, whatever the skip set holds).
constexpr bool may_be_time_key(char last) noexcept {
    for (std::string_view k : kExact) {
        if (k.back() == last) {
            return true;
        }
    }
    for (std::string_view tail : kTimeEndings) {
        if (tail.back() == last) {
            return true;
        }
    }
    return false;
}

// The key rule for a normalised key with the module's own sets: not in the
// skip set, and in the exact set or with a time ending.
constexpr bool time_key(std::string_view normalised) noexcept {
    if (normalised.empty() || !may_be_time_key(normalised.back())) {
        return false;
    }
    for (std::string_view k : kSkip) {
        if (normalised == k) {
            return false;
        }
    }
    for (std::string_view k : kExact) {
        if (normalised == k) {
            return true;
        }
    }
    return has_time_ending(normalised);
}

// Whether a derived suffix ends in `last`.
constexpr bool ends_a_suffix(char last) noexcept {
    for (std::string_view suffix : kDerivedSuffixes) {
        if (suffix.back() == last) {
            return true;
        }
    }
    return false;
}

// Whether a key ends with a derived suffix: a derived field of another key
// could then replace its entry.
constexpr bool derived_like(std::string_view key) noexcept {
    if (key.empty() || !ends_a_suffix(key.back())) {
        return false;
    }
    for (std::string_view suffix : kDerivedSuffixes) {
        if (ends_with(key, suffix)) {
            return true;
        }
    }
    return false;
}

}  // namespace keepa::keys
