/*
 * Pins the exact bytes the request helpers produce: query escaping, slash trimming, the defaults
 * of a new ApiRequest, and the JSON body with its headers. The cases work on strings and requests
 * in memory, so no transport takes part.
 */
#include "core/api/http.h"

#include <gtest/gtest.h>

namespace drive {

TEST(PercentEncodeQuery, EncodesEveryByteButTheUnreserved)
{
    // Escaping goes byte by byte, so the two bytes of one accented letter become two escapes. The
    // last case passes its length because a std::string built from the bare literal would stop at
    // the leading NUL.
    struct Case {
        std::string text;
        std::string encoded;
    } const cases[] = {
        { "", "" },
        { "AZaz09-._~", "AZaz09-._~" },
        { "a b/c+d", "a%20b%2Fc%2Bd" },
        { "\xC3\xA9", "%C3%A9" },
        { "=&?#%", "%3D%26%3F%23%25" },
        { std::string("\0\x7f\xff", 3), "%00%7F%FF" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(percent_encode_query(c.text), c.encoded) << c.text;
}

TEST(TrimTrailingSlashes, RemovesEverySlashAtTheEndOnly)
{
    EXPECT_EQ(trim_trailing_slashes("https://api.example/"), "https://api.example");
    EXPECT_EQ(trim_trailing_slashes("https://api.example//"), "https://api.example");
    EXPECT_EQ(trim_trailing_slashes("https://gw.example/gw/"), "https://gw.example/gw");
    EXPECT_EQ(trim_trailing_slashes("https://api.example"), "https://api.example");
    EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(ApiRequest, NewRequestHasNoHeadersNoBodyAndTheDefaultLimit)
{
    ApiRequest request(HttpMethod::Delete, "https://x/v1/a");
    EXPECT_TRUE(request.headers.empty());
    EXPECT_FALSE(request.body);
    EXPECT_EQ(request.timeout, std::chrono::seconds(120));
    EXPECT_STREQ(http_method_text(request.method), "DELETE");
}

TEST(ApiRequest, JsonBodyPutsContentTypeFirstAndWritesCompactJson)
{
    OrderedJson value = OrderedJson::object();
    value["b"] = "x\"\\\b\t\n\f\r\x01\xC3\xA9";
    value["a"] = -5;
    auto request = json_request(HttpMethod::Post, "https://x/v1/a", value).value();
    bearer_header(request, "tok");
    ASSERT_TRUE(request.body);
    EXPECT_EQ(*request.body, "{\"b\":\"x\\\"\\\\\\b\\t\\n\\f\\r\\u0001\xC3\xA9\",\"a\":-5}");
    std::vector<std::pair<std::string, std::string>> const headers {
        { "Content-Type", "application/json" }, { "Authorization", "Bearer tok" } };
    EXPECT_EQ(request.headers, headers);

    // A second body replaces the first.
    ASSERT_TRUE(set_json_body(request, OrderedJson::array()));
    EXPECT_EQ(*request.body, "[]");
}

TEST(ApiRequest, TextThatIsNotUtf8IsRefusedWithoutQuotingIt)
{
    OrderedJson value = OrderedJson::object();
    // The byte 0xFF occurs nowhere in valid UTF-8, so the value cannot be written as JSON text.
    value["refreshToken"] = "secret-\xFF-token";
    auto request = json_request(HttpMethod::Post, "https://x/v1/auth/refresh", value);
    ASSERT_FALSE(request);
    EXPECT_TRUE(request.error().is(CoreError::Kind::Serialization));
    EXPECT_EQ(request.error().to_string().find("secret"), std::string::npos) << request.error().to_string();
}

}
