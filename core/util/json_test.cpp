/*
 * Pins down the reader's refusals, its depth and integer limits, the field rules and the writer's
 * exact output. Most tests parse a short literal and check either the value or that an error came
 * back; some also check the error's kind or text, to show which rule refused the input.
 */
#include "core/util/json.h"

#include <gtest/gtest.h>

namespace drive {

TEST(Json, RefusesWhatTheStrictReaderMust)
{
    // Covers truncated text, duplicate keys (nested, and with equal values too), trailing content,
    // syntax that only looser parsers take, and a string holding 0xFF, a byte that never occurs in
    // UTF-8.
    char const* refused[] = {
        "",
        "{",
        "{\"a\":1,\"a\":2}",
        "{\"x\":{\"a\":1,\"a\":1}}",
        "[1] x",
        "{} {}",
        "[1,]",
        "{'a':1}",
        "\"\xff\"",
        "01",
        "NaN",
    };
    for (auto const* text : refused) {
        auto result = parse_json(text);
        // Must be ASSERT: error() may not be called on a Result that holds a value.
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Serialization));
    }
}

TEST(Json, AcceptsTrailingJsonWhitespaceOnly)
{
    EXPECT_TRUE(parse_json("{} \t\r\n"));
    // Form feed and vertical tab count as space for C's isspace but not for JSON.
    EXPECT_FALSE(parse_json("{}\f"));
    EXPECT_FALSE(parse_json("{}\v"));
}

TEST(Json, DepthLimitIsEnforcedWhileReading)
{
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(127)));
    auto too_deep = parse_json(nested(128));
    ASSERT_FALSE(too_deep);
    // The text is checked so that a plain syntax error cannot pass for the depth limit.
    EXPECT_NE(too_deep.error().message().find("nesting"), std::string::npos);
    // Far deeper than any stack could take if the reader recursed.
    EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
    EXPECT_FALSE(parse_json(std::string(500'000, '{').insert(1, "\"a\":")));
}

TEST(Json, IntegersKeepTheirExactRange)
{
    auto value = [](char const* text) { return parse_json(text).value(); };
    EXPECT_EQ(json_int64(value("9223372036854775807"), "n").value(), INT64_MAX);
    EXPECT_EQ(json_int64(value("-9223372036854775808"), "n").value(), INT64_MIN);
    // One past INT64_MAX still parses, as an unsigned integer; the typed read refuses it.
    EXPECT_FALSE(json_int64(value("9223372036854775808"), "n"));
    EXPECT_FALSE(json_int64(value("3.0"), "n"));
    EXPECT_FALSE(json_int64(value("3e0"), "n"));
    EXPECT_FALSE(json_int64(value("\"3\""), "n"));
    EXPECT_EQ(json_uint64(value("18446744073709551615"), "n").value(), UINT64_MAX);
    EXPECT_FALSE(json_uint64(value("-1"), "n"));
    // One past UINT64_MAX fits no integer kind, so the parser makes it a floating-point number and
    // the read fails on type.
    EXPECT_FALSE(json_uint64(value("18446744073709551616"), "n"));
}

TEST(Json, FieldsFollowTheRequiredAndOptionalRules)
{
    auto object = parse_json(R"({"name":"a","gone":null,"n":5,"extra":[1,{"deep":true}]})").value();
    // `fields` points into `object`, which therefore has to be a named local that outlives it.
    auto fields = JsonFields::of(object, "Thing").value();
    EXPECT_EQ(fields.string("name").value(), "a");
    EXPECT_EQ(fields.optional_string("gone").value(), std::nullopt);
    EXPECT_EQ(fields.optional_string("absent").value(), std::nullopt);
    EXPECT_EQ(fields.optional_int64("n").value(), 5);
    EXPECT_EQ(fields.string("gone").error().to_string(), "serialization: null for required field `gone` in Thing");
    EXPECT_EQ(fields.string("absent").error().to_string(), "serialization: missing field `absent` in Thing");
    EXPECT_FALSE(fields.string("n"));
    EXPECT_FALSE(fields.boolean("name"));
    EXPECT_FALSE(JsonFields::of(parse_json("[]").value(), "Thing"));
}

TEST(Json, WritesCompactInDeclaredOrderWithStandardEscapes)
{
    OrderedJson json = OrderedJson::object();
    json["z"] = 1;
    // The space after \x01 ends the hex escape, which would otherwise take in any hex digits that
    // followed.
    json["a"] = "q\"\\\n\x01 é";
    json["m"] = nullptr;
    EXPECT_EQ(write_json(json), "{\"z\":1,\"a\":\"q\\\"\\\\\\n\\u0001 é\",\"m\":null}");
    OrderedJson bad = "a\xff";
    EXPECT_EQ(write_json(bad), "\"a\xEF\xBF\xBD\"");
}

}
