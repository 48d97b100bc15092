/*
 * Checks day rounding, week grouping, the JSON forms and the side file names without opening a
 * store. Times are built from day_ms, and ones gives all five counts the same value, so the
 * expected sum over n single-count days is simply ones(n).
 */
#include "core/store/statistics.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

constexpr int64_t day_ms = 86'400'000;

Counts ones(int64_t n) { return Counts { n, n, n, n, n }; }

TEST(StatisticsTest, DaysAreUtcDaysRoundedDown)
{
    EXPECT_EQ(stats_day(0), 0);
    EXPECT_EQ(stats_day(day_ms - 1), 0);
    EXPECT_EQ(stats_day(day_ms), 1);
    EXPECT_EQ(stats_day(-1), -1);
    // An exact multiple leaves no remainder and is not stepped down; one millisecond earlier it
    // is, from -1 to -2.
    EXPECT_EQ(stats_day(-day_ms), -1);
    EXPECT_EQ(stats_day(-day_ms - 1), -2);
}

TEST(StatisticsTest, WeeksStartOnMonday)
{
    // Day 0 (1 January 1970) was a Thursday; day 4 a Monday; day 10 a Sunday.
    std::vector<std::pair<int64_t, Counts>> days;
    // 17 days with one count each. Day -4 is the Sunday before day 0's week, and days 11 and 12
    // follow the last case's today, so a week that starts too early or runs past today gives a
    // wrong sum.
    for (int64_t day = -4; day <= 12; ++day)
        days.emplace_back(day, ones(1));
    struct Case {
        int64_t now;
        int64_t week_days;
    };
    for (auto [now, week_days] : { Case { 0, 4 },     // Thursday: days -3..0
             Case { -1, 3 },                           // Wednesday, day -1: -3..-1
             Case { 4 * day_ms, 1 },                   // Monday: today only
             Case { 10 * day_ms + 5, 7 } }) {          // Sunday: Monday to Sunday
        SCOPED_TRACE(now);
        auto summary = summarize_stats(days, 42, now);
        EXPECT_EQ(summary.today, ones(1));
        EXPECT_EQ(summary.week, ones(week_days));
        EXPECT_EQ(summary.total, ones(17)); // days after today count in the total only
        EXPECT_EQ(summary.last_full_sync, 42);
    }
    EXPECT_EQ(summarize_stats({}, std::nullopt, 0), StatsSummary {});
}

TEST(StatisticsTest, SummaryJson)
{
    // Different values per group expose a swapped key, and comparing text also fixes the key
    // order.
    StatsSummary summary { ones(1), ones(2), ones(3), std::nullopt };
    EXPECT_EQ(write_json(stats_summary_to_json(summary)),
        R"({"today":{"uploadBytes":1,"downloadBytes":1,"uploadFiles":1,"downloadFiles":1,"conflicts":1},)"
        R"("week":{"uploadBytes":2,"downloadBytes":2,"uploadFiles":2,"downloadFiles":2,"conflicts":2},)"
        R"("total":{"uploadBytes":3,"downloadBytes":3,"uploadFiles":3,"downloadFiles":3,"conflicts":3},"lastFullSync":null})");
}

TEST(StatisticsTest, HistoryRoundTripsAndIsReadStrictly)
{
    StatsHistory history { StoreIdentity { "s", Uuid::nil(), Uuid::nil() }, { { -2, ones(-5) }, { 7, ones(1) } }, 99 };
    auto text = serialize_stats_history(history);
    EXPECT_EQ(parse_stats_history(text).value(), history);
    EXPECT_EQ(parse_stats_history(text + " \n\t\r").value(), history);

    // The two ids use different spellings, bare digits and braces, and the unknown extra key must
    // be ignored.
    std::string const identity = R"("identity":{"server":"s","account":"00000000000000000000000000000000","namespace":"{00000000-0000-0000-0000-000000000000}","extra":1})";
    auto without_time = parse_stats_history("{" + identity + R"(,"days":[]})");
    ASSERT_TRUE(without_time) << without_time.error().to_string();
    EXPECT_EQ(without_time->last_full_sync, std::nullopt);
    EXPECT_EQ(without_time->identity, history.identity);

    // Besides broken text and missing keys, a repeated key, a one-element day and counts with a
    // single field must fail rather than be filled in.
    for (auto const& bad : { std::string(), text + "x", "{" + identity + "}", std::string(R"({"days":[]})"),
             "{" + identity + R"(,"days":[[1]]})", "{" + identity + R"(,"days":[[1,{"uploadBytes":1}]]})",
             "{" + identity + R"(,"days":[],"days":[]})", "{" + identity + R"(,"days":{}})" }) {
        SCOPED_TRACE(bad);
        auto parsed = parse_stats_history(bad);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().is(CoreError::Kind::Serialization));
    }
}

TEST(StatisticsTest, SideFilesReplaceTheLastExtension)
{
    std::filesystem::path database = "/data/stores/abc.sqlite";
    EXPECT_EQ(stats_side_file_path(database), "/data/stores/abc.stats.json");
    EXPECT_EQ(stats_temp_file_path(database), "/data/stores/abc.stats.tmp");
    EXPECT_EQ(stats_bad_file_path(database), "/data/stores/abc.stats.json.bad");
}

TEST(StatisticsTest, NoSideFileGivesAnEmptySummary)
{
    // Nothing here creates this directory, so the read fails as not found and returns before the
    // default identity is compared.
    auto path = std::filesystem::temp_directory_path() / "statistics_test_absent" / "x.sqlite";
    EXPECT_EQ(read_kept_stats(path, StoreIdentity {}, 0).value(), StatsSummary {});
}

}
}
