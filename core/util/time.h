#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace drive {

// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
int64_t now_ms();

// Days since 1970-01-01 in the proleptic Gregorian calendar. The day counts linearly from the
// first of the month, so 2023-02-31 is 2023-03-03.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// Reads the service's time text ("2024-03-01T12:34:56.5+01:00", "...Z") into milliseconds since
// the epoch. Any text outside the accepted form gives no value.
std::optional<int64_t> parse_timestamp(std::string_view text);

}
