/*
 * Checks the shape and matching of invoke keys, where the key appears in the scripts, and the
 * exact text that delivers an event.
 */
#include "desktop/platform/host/page_bridge.h"

#include <set>

#include <gtest/gtest.h>

namespace drive {
namespace {

TEST(PageBridge, InvokeKeysAreFreshAndMatchOnlyThemselves)
{
    std::set<std::string> keys;
    for (int i = 0; i < 64; ++i) {
        auto key = make_invoke_key();
        ASSERT_EQ(key.size(), 32u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
        keys.insert(key);
    }
    // A set drops duplicates, so 64 entries mean that no key came twice.
    EXPECT_EQ(keys.size(), 64u);
    auto key = *keys.begin();
    EXPECT_TRUE(is_invoke_key(key, key));
    EXPECT_FALSE(is_invoke_key(key, ""));
    EXPECT_FALSE(is_invoke_key(key, key.substr(1)));
    EXPECT_FALSE(is_invoke_key(key, key + "0"));
    EXPECT_FALSE(is_invoke_key("", ""));
    std::string changed = key;
    // Changes the last digit only, to a different one in each case, so the length stays equal and
    // the comparison itself must refuse.
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(is_invoke_key(key, changed));

    // The key appears in the page bridge exactly once, as a plain string.
    auto script = page_bridge_script(key);
    // The first and the last match are at the same place, so there is at most one; the next check
    // rules out none.
    EXPECT_EQ(script.find("'" + key + "'"), script.rfind("'" + key + "'"));
    EXPECT_NE(script.find("'" + key + "'"), std::string::npos);
    EXPECT_EQ(std::string(bridge_transport_script).find(key), std::string::npos);
}

TEST(PageBridge, EventTextsCannotBreakOutOfTheirStrings)
{
    // The name tries to close its string and call alert; its quotes must come out escaped.
    auto script = event_delivery_script("x\"),alert(1),(\"", R"({"a":"</script>\u2028"})");
    EXPECT_EQ(script, R"(globalThis.__driveRelay && globalThis.__driveRelay("x\"),alert(1),(\"","{\"a\":\"</script>\\u2028\"}"))");
}

}
}
