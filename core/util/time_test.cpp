/*
 * Pins down the accepted timestamp form with a table of texts and their expected milliseconds, or
 * no value where the text must be refused. Separate tests check the day count around the epoch and
 * leap years, and that the clock gives a plausible time.
 */
#include "core/util/time.h"

#include <gtest/gtest.h>

namespace drive {

TEST(Time, ParsesTheServiceTimeForm)
{
    struct Case {
        char const* text;
        std::optional<int64_t> ms;
    };
    // The first row is the base for several others: +01:00 with .5 is 3600000 less and 500 more,
    // and -00:30 is 1800000 more. Most refused rows break a single rule, so a failure points at
    // the check concerned.
    Case cases[] = {
        { "2024-03-01T12:34:56Z", 1709296496000 },
        { "2024-03-01t12:34:56z", 1709296496000 },
        { "2024-03-01 12:34:56Z", 1709296496000 },
        { "2024-03-01T12:34:56.5+01:00", 1709292896500 },
        { "2024-03-01T12:34:56.05Z", 1709296496050 },
        { "2024-03-01T12:34:56.123456789Z", 1709296496123 },
        { "2024-03-01T12:34:56-00:30", 1709298296000 },
        { "1969-12-31T23:59:59.999Z", -1 },
        { "1970-01-01T00:00:00Z", 0 },
        { "2024-03-01T12:34:60Z", 1709296500000 },
        { "2023-02-31T00:00:00Z", 1677801600000 },
        { "+001-01-01T00:00:00Z", -62135596800000 },
        { "2024-03-01T12:34:56", std::nullopt },
        { "2024-03-01T12:34:56.Z", std::nullopt },
        { "2024-03-01T12:34:56+0100", std::nullopt },
        { "2024-03-01T12:34:56+01:00x", std::nullopt },
        { "2024-03-01T12:34:56ZZ", std::nullopt },
        { "2024-13-01T00:00:00Z", std::nullopt },
        { "2024-03-00T00:00:00Z", std::nullopt },
        { "2024-03-01T24:00:00Z", std::nullopt },
        { "2024-03-01T12:60:00Z", std::nullopt },
        { "2024-03-01T12:34:61Z", std::nullopt },
        { "2024-03-01X12:34:56Z", std::nullopt },
        { "2024-03-01T12:34:56\xc3\xa9", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_timestamp(c.text), c.ms) << c.text;
}

TEST(Time, DaysFromCivil)
{
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    // The count runs on from 1 February: 30 days later is 3 March in a year with 28 February days.
    EXPECT_EQ(days_from_civil(2023, 2, 31), days_from_civil(2023, 3, 3));
    EXPECT_EQ(days_from_civil(0, 3, 1) - days_from_civil(0, 2, 28), 2); // year 0 is a leap year
    // 1900 divides by 100 but not by 400, so it has no 29 February.
    EXPECT_EQ(days_from_civil(1900, 3, 1) - days_from_civil(1900, 2, 28), 1);
}

TEST(Time, NowIsAfterTheEpoch)
{
    // The bound falls in November 2023, so the test needs a host clock set later than that.
    EXPECT_GT(now_ms(), 1700000000000);
}

}
