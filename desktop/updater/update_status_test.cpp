/*
 * Pins the texts and numbers that users of a status depend on: the order of the JSON keys, the
 * name and tag of each phase, and the exact channel names.
 */
#include "desktop/updater/update_status.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

TEST(UpdateStatus, JsonKeysInTheirOrder)
{
    struct Case {
        UpdatePhase phase;
        // The JSON from "phase" to the closing brace. One fixed head is put before it and the
        // whole text compared, so a change in key order fails just as a wrong value does.
        char const* tail;
        uint8_t tag;
    };
    Case const cases[] = {
        { phase::Disabled {}, R"("phase":"disabled"})", 0 },
        { phase::Idle {}, R"("phase":"idle"})", 1 },
        { phase::Checking {}, R"("phase":"checking"})", 2 },
        { phase::UpToDate {}, R"("phase":"upToDate"})", 3 },
        { phase::Downloading { "1.2.4" }, R"("phase":"downloading","version":"1.2.4"})", 4 },
        { phase::Ready { "1.2.4", "fixes \"x\"", true, false },
            R"("phase":"ready","version":"1.2.4","notes":"fixes \"x\"","required":true,"rollback":false})", 5 },
        { phase::Manual { "1.2.4", true }, R"("phase":"manual","version":"1.2.4","required":true})", 6 },
        { phase::Installing { "1.2.4" }, R"("phase":"installing","version":"1.2.4"})", 7 },
        { phase::Failed { "Insecure" }, R"("phase":"failed","message":"Insecure"})", 8 },
    };
    for (auto const& item : cases) {
        UpdateStatus status { "1.2.3", Channel::Beta, std::nullopt, item.phase };
        EXPECT_EQ(status.to_json(), std::string(R"({"currentVersion":"1.2.3","channel":"beta","lastCheckedAt":null,)") + item.tail);
        EXPECT_EQ(phase_tag(item.phase), item.tag);
    }
    // A stamp in milliseconds is larger than 32 bits can hold (at most 4294967295), so this also
    // shows that it is written whole, as an integer.
    UpdateStatus checked { "1.2.3", Channel::Stable, 1700000000123, phase::Idle {} };
    EXPECT_EQ(checked.to_json(), R"({"currentVersion":"1.2.3","channel":"stable","lastCheckedAt":1700000000123,"phase":"idle"})");
}

TEST(UpdateStatus, ChannelNamesAreExact)
{
    EXPECT_EQ(parse_channel("stable"), Channel::Stable);
    EXPECT_EQ(parse_channel("beta"), Channel::Beta);
    // Names match by exact text: another letter case, a space on either side or an empty string is
    // refused.
    for (char const* bad : { "Beta", "BETA", " beta", "beta ", "", "nightly" })
        EXPECT_FALSE(parse_channel(bad)) << bad;
    EXPECT_EQ(channel_name(Channel::Stable), "stable");
    EXPECT_EQ(channel_name(Channel::Beta), "beta");
}

}
}
