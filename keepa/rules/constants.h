// The Keepa time scale: the offset of Keepa's epoch, the factors of a
// minute, the largest plausible minute, and the Unix product both routes
// compute. The exec step of zelvik.keepa.time puts the offset into its
// namespace; the codec relies on the same value (and checks at every call
// that the namespace still holds it). Pure C++, no objects.
#pragma once

#include <cstdint>

namespace keepa {

constexpr long kOffsetMinutes = 21564000;  // KEEPA_TIME_OFFSET_MINUTES: Keepa's epoch in Unix minutes
constexpr long kSecondsPerMinute = 60;
constexpr long kMillisPerMinute = 60000;
constexpr long kUpperMinute = 20000000;  // the largest plausible Keepa minute

// The names under which the time module's namespace holds the offset and
// the two key sets (rules/keys.h). Literals: data() is a C string.
constexpr const char* kOffsetName = "KEEPA_TIME_OFFSET_MINUTES";

// Whether parsed minutes lie in the plausible range, 0 to kUpperMinute
// inclusive (false for NaN).
constexpr bool plausible_minute(double minutes) noexcept {
    return 0.0 <= minutes && minutes <= static_cast<double>(kUpperMinute);
}

// (minutes + shift) * factor: float + int, then float * int, each operand
// converted exactly (shift and factor are below 2**53), as the host does.
constexpr double unix_product(double minutes, double shift, long factor) noexcept {
    return (minutes + shift) * static_cast<double>(factor);
}

// The Unix product of plausible minutes at the module's own offset.
constexpr double own_unix_product(double minutes, long factor) noexcept {
    return unix_product(minutes, static_cast<double>(kOffsetMinutes), factor);
}

// The Unix seconds of whole plausible minutes (0 to kUpperMinute) at the
// module's own offset: every step of the double product is exact for them,
// so integer arithmetic gives the same value.
constexpr std::int64_t unix_seconds(std::uint64_t minutes) noexcept {
    return static_cast<std::int64_t>((minutes + static_cast<std::uint64_t>(kOffsetMinutes)) * kSecondsPerMinute);
}

}  // namespace keepa
