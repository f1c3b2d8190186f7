// UTC calendar text of a Unix time, shared by the module's ISO conversion
// and the JSON codec. Pure C++, no objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keepa::civil {

constexpr std::int64_t kFirstSecond = -62135596800;       // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;        // 9999-12-31T23:59:59Z
constexpr std::int64_t kFirstMinute = kFirstSecond / 60;  // 0001-01-01T00:00Z, in Unix minutes
constexpr std::int64_t kLastMinute = kLastSecond / 60;    // 9999-12-31T23:59Z
constexpr int kIsoLength = 20;

// "00" to "99", for writing two digits at once.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of v (0 to 99) at `out`.
inline void write_two(char* out, std::size_t v) noexcept { std::memcpy(out, kDigitPairs + 2 * v, 2); }

// Writes "YYYY-MM-DDT" for a day counted from 0001-01-01 (0 to 3652058), in
// unsigned arithmetic. The date follows the proleptic Gregorian calendar,
// with years starting on March 1st so that the leap day falls at the end of
// a year (0001-01-01 is day 306 of the March-based year 0). The century
// comes from the count of quarter days (146097 to a century), the year
// within it and the day of the year from one product by 2939745 (about
// 2**32 / 1461), the month and the day of the month from one product by 2141
// (about 2**16 * 5 / 153).
inline void write_date(std::uint32_t day_number, char* out) noexcept {
    const std::uint32_t quarter_days = 4 * (day_number + 306) + 3;
    const std::uint32_t century = quarter_days / 146097;
    const std::uint32_t in_century = quarter_days % 146097 | 3;  // 4 * (day of the century) + 3
    const std::uint64_t year_product = std::uint64_t{2939745} * in_century;
    const auto year_of_century = static_cast<std::uint32_t>(year_product >> 32);
    const std::uint32_t day_of_year = static_cast<std::uint32_t>(year_product) / (4 * 2939745);
    const std::uint32_t month_product = 2141 * day_of_year + 197913;
    const bool next_year = day_of_year >= 306;  // January or February
    const std::uint32_t month = (month_product >> 16) - (next_year ? 12 : 0);
    const std::uint32_t day = (month_product & 0xFFFF) / 2141 + 1;
    const std::uint32_t year = 100 * century + year_of_century + (next_year ? 1 : 0);
    write_two(out, year / 100);
    write_two(out + 2, year % 100);
    out[4] = '-';
    write_two(out + 5, month);
    out[7] = '-';
    write_two(out + 8, day);
    out[10] = 'T';
}

// Writes "YYYY-MM-DDTHH:MM:SSZ" (kIsoLength characters, no terminator) for a
// Unix time from kFirstSecond to kLastSecond.
inline void write_iso(std::int64_t seconds, char* out) noexcept {
    const auto since_first = static_cast<std::uint64_t>(seconds - kFirstSecond);  // not negative
    const auto day_number = static_cast<std::uint32_t>(since_first / 86400);
    const auto second_of_day = static_cast<std::uint32_t>(since_first - std::uint64_t{day_number} * 86400);
    const std::uint32_t hour = second_of_day / 3600;
    const std::uint32_t second_of_hour = second_of_day - hour * 3600;
    const std::uint32_t minute = second_of_hour / 60;
    write_date(day_number, out);
    write_two(out + 11, hour);
    out[13] = ':';
    write_two(out + 14, minute);
    out[16] = ':';
    write_two(out + 17, second_of_hour - minute * 60);
    out[19] = 'Z';
}

// The same for a whole Unix minute, from kFirstMinute to kLastMinute: what
// write_iso writes for 60 times its seconds.
inline void write_iso_minute(std::int64_t minutes, char* out) noexcept {
    const auto since_first = static_cast<std::uint64_t>(minutes - kFirstMinute);  // below 2**33
    const auto day_number = static_cast<std::uint32_t>(since_first / 1440);
    const auto minute_of_day = static_cast<std::uint32_t>(since_first - std::uint64_t{day_number} * 1440);
    const std::uint32_t hour = minute_of_day / 60;
    write_date(day_number, out);
    write_two(out + 11, hour);
    out[13] = ':';
    write_two(out + 14, minute_of_day - hour * 60);
    std::memcpy(out + 16, ":00Z", 4);
}

}  // namespace keepa::civil
