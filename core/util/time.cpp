/*
 * Reads the wall clock and turns calendar dates and timestamp text into counts from the Unix
 * epoch. parse_timestamp checks fixed character positions up to the seconds, then reads an
 * optional fraction and a mandatory zone. It passes the date to days_from_civil and adds the time
 * of day and the zone offset to the result. The functions share no state.
 */
#include "core/util/time.h"

#include <chrono>

namespace drive {

int64_t now_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : int64_t(ms);
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    // Howard Hinnant's algorithm: shift the year to start in March so the leap day is last.
    year -= month <= 2 ? 1 : 0;
    // Rounds towards minus infinity, which plain division would not: year -1 gives era -1 and
    // year_of_era 399, so year_of_era stays within 0 to 399.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    // Months count from March as 0, and (153 * m + 2) / 5 is the number of days before month m: 31
    // for April, 61 for May.
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468, giving 0.
    return era * 146097 + day_of_era - 719468;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `count` digits at `position`.
std::optional<int64_t> digits(std::string_view text, size_t position, size_t count)
{
    if (position + count > text.size())
        return std::nullopt;
    int64_t value = 0;
    for (size_t i = position; i < position + count; ++i) {
        if (!is_digit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}

std::optional<int64_t> parse_timestamp(std::string_view text)
{
    for (unsigned char c : text) {
        if (c >= 0x80)
            return std::nullopt;
    }
    // Nineteen characters reach the end of the seconds and the zone needs at least one more, so
    // the fixed indexes below, up to 19, stay in bounds.
    if (text.size() < 20)
        return std::nullopt;

    std::optional<int64_t> year;
    // A sign takes the place of the first year digit, so the later fields keep their positions.
    if (text[0] == '+' || text[0] == '-') {
        year = digits(text, 1, 3);
        if (year && text[0] == '-')
            year = -*year;
    } else {
        year = digits(text, 0, 4);
    }
    if (!year || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        return std::nullopt;
    auto month = digits(text, 5, 2);
    auto day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2);
    auto minute = digits(text, 14, 2);
    auto second = digits(text, 17, 2);
    if (!month || !day || !hour || !minute || !second)
        return std::nullopt;
    // Second 60 is let through for leap seconds and rolls over in the sum: 12:34:60 becomes
    // 12:35:00.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    size_t position = 19;
    int64_t millis = 0;
    if (text[position] == '.') {
        ++position;
        size_t first = position;
        while (position < text.size() && is_digit(text[position]))
            ++position;
        if (position == first)
            return std::nullopt;
        // Missing digits count as 0 and those past the third are dropped: ".05" gives 50,
        // ".123456789" gives 123.
        for (size_t i = 0; i < 3; ++i)
            millis = millis * 10 + (first + i < position ? text[first + i] - '0' : 0);
    }

    std::string_view zone = text.substr(position);
    int64_t offset_seconds = 0;
    if (zone == "Z" || zone == "z") {
        offset_seconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto offset_hours = digits(zone, 1, 2);
        auto offset_minutes = digits(zone, 4, 2);
        if (!offset_hours || !offset_minutes)
            return std::nullopt;
        offset_seconds = (*offset_hours * 60 + *offset_minutes) * 60;
        // A zone ahead of UTC shows a later clock time, so +01:00 takes 3600 seconds off.
        if (zone[0] == '+')
            offset_seconds = -offset_seconds;
    } else {
        return std::nullopt;
    }

    int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second + offset_seconds;
    // The fraction counts forward even before the epoch: 1969-12-31T23:59:59.999Z is -1 * 1000 +
    // 999 = -1.
    return seconds * 1000 + millis;
}

}
