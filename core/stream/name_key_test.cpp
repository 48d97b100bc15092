#include "core/stream/name_key.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

TEST(NameKeyTest, FullLowerCaseInTheRootLocale)
{
    struct Case {
        std::string_view name;
        std::string_view key;
    };
    Case const cases[] = {
        { "", "" },
        { "Report 2024.PDF", "report 2024.pdf" },
        { "ÄÖÜ straße", "äöü straße" },
        // Final sigma: the capital sigma at a word's end lowers to ς, elsewhere to σ.
        { "ΟΔΟΣ", "οδος" },
        { "ΣΟΦΙΑ ΣΟΦΟΣ", "σοφια σοφος" },
        // A "." is case-ignorable, so a sigma before an extension is not final.
        { "ΟΔΟΣ.txt", "οδοσ.txt" },
        // Full mapping: the dotted capital I becomes i and a combining dot (no Turkish rules).
        { "İstanbul", "i\xcc\x87stanbul" },
        { "IJssel", "ijssel" },
        { "ДОКУМЕНТ", "документ" },
        { "日本語", "日本語" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(name_key(c.name), c.key) << c.name;
}

TEST(NameKeyTest, BytesThatAreNotUtf8PassThrough)
{
    EXPECT_EQ(name_key("A\xff" "B"), "a\xff" "b");
    EXPECT_NE(name_key("x\xff"), name_key("x\xfe"));
}

}
}
