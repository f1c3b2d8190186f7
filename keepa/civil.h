// UTC calendar text of a Unix time, shared by the module's ISO conversion
// and the JSON codec. Pure C++, no objects.
#pragma once

#include <cstdint>
#include <cstring>

namespace keepa::civil {

constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z
constexpr int kIsoLength = 20;

// "00" to "99", for writing two digits at once.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes "YYYY-MM-DDTHH:MM:SSZ" (kIsoLength characters, no terminator) for a
// Unix time from kFirstSecond to kLastSecond, in unsigned arithmetic:
// counted from 0001-01-01 every quantity is non-negative. The date follows
// the proleptic Gregorian calendar in eras of 400 years (146097 days), with
// years starting on March 1st so that the leap day falls at the end of a year.
inline void write_iso(std::int64_t seconds, char* out) noexcept {
    const auto since_first = static_cast<std::uint64_t>(seconds - kFirstSecond);
    const auto day_number = static_cast<std::uint32_t>(since_first / 86400);  // days since 0001-01-01
    const auto second_of_day = static_cast<std::uint32_t>(since_first % 86400);
    // 0001-01-01 is day 306 of the March-based year 0
    const std::uint32_t z = day_number + 306;
    const std::uint32_t era = z / 146097;
    const std::uint32_t doe = z - era * 146097;
    const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint32_t mp = (5 * doy + 2) / 153;
    const std::uint32_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint32_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint32_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    auto two = [out](int at, std::uint32_t v) { std::memcpy(out + at, kDigitPairs + 2 * v, 2); };
    two(0, year / 100);
    two(2, year % 100);
    out[4] = '-';
    two(5, month);
    out[7] = '-';
    two(8, day);
    out[10] = 'T';
    two(11, second_of_day / 3600);
    out[13] = ':';
    two(14, second_of_day / 60 % 60);
    out[16] = ':';
    two(17, second_of_day % 60);
    out[19] = 'Z';
}

}  // namespace keepa::civil
