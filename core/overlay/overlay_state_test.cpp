/*
 * Checks that the bytes 0 to 6 survive the trip to a state and back under the expected names, so
 * reordering the enum or the name array fails here.
 */
#include "core/overlay/overlay_state.h"

#include <gtest/gtest.h>

namespace drive {

TEST(OverlayState, NamesAndBytes)
{
    std::pair<uint8_t, std::string_view> names[] = {
        { 0, "excluded" }, { 1, "synced" }, { 2, "syncing" }, { 3, "waiting" }, { 4, "read_only" }, { 5, "conflict" },
        { 6, "error" },
    };
    for (auto const& [byte, name] : names) {
        auto state = overlay_state_from_byte(byte);
        ASSERT_TRUE(state) << int(byte);
        EXPECT_EQ(overlay_state_name(*state), name);
        EXPECT_EQ(static_cast<uint8_t>(*state), byte);
    }
    // 7 is the first byte past the last state, so it tests the exact bound.
    for (uint8_t byte : { uint8_t(7), uint8_t(100), overlay_clear_byte })
        EXPECT_FALSE(overlay_state_from_byte(byte)) << int(byte);
    EXPECT_TRUE(is_counted_state(OverlayState::Syncing));
    EXPECT_FALSE(is_counted_state(OverlayState::Synced));
}

}
