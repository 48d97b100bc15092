#include "desktop/shell/label_text.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace drive {
namespace {

TEST(FormatBytes, Table)
{
    struct Case {
        int64_t bytes;
        char const* text;
    };
    Case const cases[] = {
        { -5, "0 B" },
        { 0, "0 B" },
        { 1023, "1023 B" },
        { 1024, "1 KB" },
        { 1280, "1.2 KB" }, // an exact tie goes to the even digit
        { 1536, "1.5 KB" },
        { 1048575, "1024 KB" }, // the unit is chosen before rounding
        { 1048576, "1 MB" },
        { int64_t(1) << 60, "1024 PB" },
        { INT64_MAX, "8192 PB" },
        { INT64_MIN, "0 B" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(LabelText, StripBidiControlsRemovesOnlyTheEmbeddingsAndIsolates)
{
    EXPECT_EQ(strip_bidi_controls("\u202Eabc"), "abc");
    EXPECT_EQ(strip_bidi_controls("a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2067g\u2068h\u2069i"), "abcdefghi");
    EXPECT_EQ(strip_bidi_controls("\u200Fx\u200E\u061C"), "\u200Fx\u200E\u061C");
    // Bytes that are not UTF-8 pass through untouched.
    EXPECT_EQ(strip_bidi_controls(std::string("a\xE2\x80", 3)), std::string("a\xE2\x80", 3));
}

TEST(LabelText, IsolateWrapsTheCleanedText)
{
    EXPECT_EQ(isolate_label("Docs\u202E"), "\u2068Docs\u2069");
    EXPECT_EQ(isolate_label(""), "\u2068\u2069");
}

TEST(LabelText, FillPlaceholdersIsSequential)
{
    EXPECT_EQ(fill_placeholders("{name}: {state}", { { "name", "A" }, { "state", "Synced" } }), "A: Synced");
    // A name that itself reads "{state}" is filled by the later value, as intended.
    EXPECT_EQ(fill_placeholders("{name}: {state}", { { "name", "{state}" }, { "state", "Synced" } }), "Synced: Synced");
    EXPECT_EQ(fill_placeholders("{count} {count} {other}", { { "count", "3" } }), "3 3 {other}");
    EXPECT_EQ(fill_placeholders("no placeholders", { { "count", "3" } }), "no placeholders");
    EXPECT_EQ(fill_placeholders("{a}", { { "a", "{a}" } }), "{a}"); // never loops
}

}
}
