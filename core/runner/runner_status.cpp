/*
 * Turns milliseconds since 1970 into UTC text by splitting off whole seconds, then whole days, and
 * converting the day count to a date. Every split rounds down, so the remainders stay non-negative
 * before 1970.
 */
#include "core/runner/runner_status.h"

#include <cstdio>

namespace drive {

namespace {

int64_t floor_div(int64_t value, int64_t divisor)
{
    int64_t quotient = value / divisor;
    // Integer division truncates toward zero, so an inexact negative quotient is one too high: -1
    // / 1000 gives 0, corrected to -1.
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0)))
        --quotient;
    return quotient;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_days(int64_t days)
{
    // Counts from 0000-03-01 instead, so a leap day falls at the end of its year.
    days += 719468;
    int64_t era = floor_div(days, 146097);
    auto day_of_era = static_cast<unsigned>(days - era * 146097);
    unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t year = static_cast<int64_t>(year_of_era) + era * 400;
    unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0: day_of_year 306 gives shifted_month 10 and day 1, which is 1
    // January.
    unsigned shifted_month = (5 * day_of_year + 2) / 153;
    unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return { year + (month <= 2 ? 1 : 0), month, day };
}

}

std::string format_timestamp(int64_t ms)
{
    // For -1 ms this gives second -1 and millis 999, printed as 1969-12-31T23:59:59.999Z.
    int64_t seconds = floor_div(ms, 1000);
    int64_t millis = ms - seconds * 1000;
    int64_t days = floor_div(seconds, 86400);
    int64_t in_day = seconds - days * 86400;
    auto date = civil_from_days(days);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(date.year),
        date.month, date.day, static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
        static_cast<long long>(in_day % 60), static_cast<long long>(millis));
    return text;
}

}
