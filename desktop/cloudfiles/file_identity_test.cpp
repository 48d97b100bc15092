/*
 * Checks the identity text in both directions with two fixed ids: each accepted shape must format
 * to its exact text and parse back to an equal value, and malformed text must give none.
 */
#include "desktop/cloudfiles/file_identity.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

Uuid const node = parse_id("0190a0b0-0000-7000-8000-000000000001").value();
Uuid const revision = parse_id("0190a0b0-0000-7000-8000-0000000000ff").value();

TEST(FileIdentity, TheFourShapesRoundTrip)
{
    struct Case {
        FileIdentity identity;
        char const* text;
    };
    Case const cases[] = {
        { { node, std::nullopt, false }, "0190a0b0-0000-7000-8000-000000000001:" },
        { { node, revision, false }, "0190a0b0-0000-7000-8000-000000000001:0190a0b0-0000-7000-8000-0000000000ff" },
        { { node, std::nullopt, true }, "0190a0b0-0000-7000-8000-000000000001:!" },
        { { node, revision, true }, "0190a0b0-0000-7000-8000-000000000001:0190a0b0-0000-7000-8000-0000000000ff!" },
    };
    for (auto const& item : cases) {
        EXPECT_EQ(format_file_identity(item.identity), item.text);
        EXPECT_EQ(parse_file_identity(item.text), item.identity) << item.text;
    }
}

TEST(FileIdentity, AnythingElseDoesNotParse)
{
    // In order: no colon (twice, once with nothing at all), a bad node id, a bad revision id, a
    // second pending mark left behind in the revision, and a byte that never occurs in UTF-8.
    char const* const cases[] = {
        "",
        "0190a0b0-0000-7000-8000-000000000001",
        "not-a-uuid:",
        "0190a0b0-0000-7000-8000-000000000001:garbage",
        "0190a0b0-0000-7000-8000-000000000001:0190a0b0-0000-7000-8000-0000000000ff!!",
        "0190a0b0-0000-7000-8000-000000000001:\xff",
    };
    for (auto const* text : cases)
        EXPECT_FALSE(parse_file_identity(text)) << text;
}

}
}
