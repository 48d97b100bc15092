/*
 * Pins hashing to known digests, compares piecewise with one-shot hashing, and checks which texts
 * the parser refuses.
 */
#include "core/util/content_hash.h"

#include <gtest/gtest.h>

namespace drive {

TEST(ContentHash, Blake3KnownAnswers)
{
    EXPECT_EQ(blake3_of(std::string_view()).to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(blake3_of(std::string_view("abc")).to_hex(), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(ContentHash, IncrementalEqualsOneShot)
{
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 131 % 251);
    Blake3Hasher hasher;
    // 7919 is a multiple of neither 64 nor 1024, so pieces end inside blocks and chunks. The last
    // one is short: 300000 = 37 * 7919 + 6997.
    for (size_t at = 0; at < data.size(); at += 7919)
        hasher.update(std::string_view(data).substr(at, 7919));
    EXPECT_EQ(hasher.finish(), blake3_of(data));
}

TEST(ContentHash, TextFormIsExactlyLowercaseHex)
{
    std::string const text = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
    auto hash = parse_content_hash(text).value();
    EXPECT_EQ(hash.to_hex(), text);
    std::string upper = text;
    upper[10] = 'A';
    // An upper-case digit, a character too few, one too many, and a non-hex letter at the right
    // length.
    for (auto const& bad : { upper, text.substr(0, 63), text + "0", text.substr(0, 63) + "g" }) {
        auto result = parse_content_hash(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().to_string(), "invalid hash: " + bad);
    }
}

}
