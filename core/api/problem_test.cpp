/*
 * Checks how answers become errors or records, using literal bodies and no network. The
 * ErrorFromResponse cases cover the fallback codes, the filtering of the detail and the conversion
 * of the current node. The DecodeJson cases go through decode_json with ApiWait as the sample
 * record, and cover strict parsing, the bounds of the success range, the nesting limit and
 * messages that must not echo the body.
 */
#include "core/api/problem.h"

#include <gtest/gtest.h>
#include <map>

#include "tests/support/api_test_support.h"
#include "core/api/changes.h"
#include "core/util/utf8.h"

namespace drive {

using testing::node_json;

TEST(DefaultProblemCode, EveryStatusOfTheTableAndErrorOtherwise)
{
    std::map<uint16_t, std::string> const table {
        { 400, "bad_request" }, { 401, "unauthorized" }, { 402, "payment_required" }, { 403, "forbidden" },
        { 404, "not_found" }, { 408, "request_timeout" }, { 409, "conflict" }, { 410, "gone" },
        { 412, "precondition_failed" }, { 413, "payload_too_large" }, { 415, "unsupported_media_type" },
        { 422, "unprocessable_entity" }, { 423, "locked" }, { 426, "upgrade_required" }, { 429, "too_many_requests" },
        { 500, "internal_server_error" }, { 502, "bad_gateway" }, { 503, "service_unavailable" },
        { 504, "gateway_timeout" }, { 507, "insufficient_storage" },
    };
    // The counter is wider than a status because a uint16_t would wrap from 65535 to 0 and the
    // loop would never end.
    for (uint32_t status = 0; status <= 65535; ++status) {
        auto it = table.find(static_cast<uint16_t>(status));
        std::string expected = it == table.end() ? "error" : it->second;
        ASSERT_EQ(default_problem_code(static_cast<uint16_t>(status)), expected) << status;
    }
}

TEST(ErrorFromResponse, ReadsTheProblemOrFallsBackToTheStatus)
{
    // `text` is the whole to_string() result, in which the colon and detail appear only when the
    // detail is not empty. Several bodies hold a code that must not survive, because a repeated
    // key, a malformed node or text after the object makes the whole body unreadable.
    struct Case {
        uint16_t status;
        std::string body;
        std::string code;
        std::string detail;
        bool has_current;
        std::string text;
    } const cases[] = {
        { 404, "<html>gone</html>", "not_found", "", false, "http 404 not_found" },
        { 404, "", "not_found", "", false, "http 404 not_found" },
        { 409, R"({"code":"version_mismatch","detail":"node changed"})", "version_mismatch", "node changed", false,
            "http 409 version_mismatch: node changed" },
        { 409, R"({"code":"","detail":"x"})", "conflict", "x", false, "http 409 conflict: x" },
        { 422, R"({"code":null,"detail":null})", "unprocessable_entity", "", false, "http 422 unprocessable_entity" },
        { 409, R"({"code":"version_mismatch","current":)" + node_json() + "}", "version_mismatch", "", true,
            "http 409 version_mismatch" },
        // A malformed current node makes the whole body unreadable: its code is lost too.
        { 409, R"({"code":"version_mismatch","current":{"id":"x"}})", "conflict", "", false, "http 409 conflict" },
        { 409, R"({"code":"a","code":"b"})", "conflict", "", false, "http 409 conflict" },
        { 409, R"({"code":5})", "conflict", "", false, "http 409 conflict" },
        { 409, R"({"code":"a"} x)", "conflict", "", false, "http 409 conflict" },
        { 409, R"({"code":"a","other":[1,{"z":null}]}  )", "a", "", false, "http 409 a" },
        { 418, "", "error", "", false, "http 418 error" },
        { 304, "", "error", "", false, "http 304 error" },
        { 599, "", "error", "", false, "http 599 error" },
        { 507, "", "insufficient_storage", "", false, "http 507 insufficient_storage" },
    };
    for (auto const& c : cases) {
        auto error = error_from_response(c.status, c.body);
        // Stops the test here on a wrong kind, since the lines below dereference http_error().
        ASSERT_TRUE(error.is(CoreError::Kind::Http)) << c.body;
        auto const* http = error.http_error();
        EXPECT_EQ(http->status, c.status) << c.body;
        EXPECT_EQ(http->code, c.code) << c.body;
        EXPECT_EQ(http->detail, c.detail) << c.body;
        EXPECT_EQ(http->current != nullptr, c.has_current) << c.body;
        EXPECT_EQ(error.to_string(), c.text) << c.body;
    }
}

// The detail is the service's free text and ends up in the status line: it must not be able to
// flood it, break it over lines or send terminal escapes.
TEST(ErrorFromResponse, DetailIsCappedAndFreeOfControlCharacters)
{
    // Building the body with dump() escapes the control characters, so they pass the strict parser
    // and reach the filter as raw bytes again. Pasted unescaped into a JSON string they would be
    // refused, and the detail would be lost before filtering.
    auto detail_of = [](std::string const& detail) {
        return error_from_response(409, Json { { "code", "conflict" }, { "detail", detail } }.dump()).http_error()->detail;
    };
    auto count_characters = [](std::string const& text) {
        size_t count = 0;
        // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per
        // character in valid text.
        for (char c : text)
            count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
        return count;
    };
    // Only the escape byte itself is removed from a terminal sequence; the rest, such as "[31m",
    // stays as plain text. The literals are split after \x9b and \x7f because a hex escape would
    // otherwise swallow the following "2" or "c".
    struct Case {
        std::string detail;
        std::string shown;
    } const cases[] = {
        { "node changed", "node changed" },
        { "line one\nline two\r\n\tend", "line one line two end" },
        { "\x1b[31mred\x1b[0m", "[31mred[0m" },
        { std::string("a\0b", 3) + "\x07\x7f" + "c", "abc" },
        { "csi \xc2\x9b" "2J gone", "csi 2J gone" }, // U+009B, the one-character escape
        { "caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok" },
        { " \n ", "" },
    };
    for (auto const& [detail, shown] : cases)
        EXPECT_EQ(detail_of(detail), shown) << detail;

    // Units of one, two and four bytes show that the limit counts characters, not bytes. For the
    // four-byte unit, 20000 bytes shrink to 199 units and a three-byte ellipsis, 799 bytes in all.
    for (std::string const& unit : { std::string("a"), std::string("\xc3\xa9"), std::string("\xf0\x9f\x98\x80") }) {
        std::string long_detail;
        for (int i = 0; i < 5000; ++i)
            long_detail += unit;
        auto shown = detail_of(long_detail);
        EXPECT_EQ(count_characters(shown), 200u) << unit;
        EXPECT_TRUE(is_valid_utf8(shown)) << unit;
        EXPECT_TRUE(shown.ends_with("\xe2\x80\xa6")) << unit; // an ellipsis shows the cut
        EXPECT_TRUE(shown.starts_with(unit + unit)) << unit;
    }
    // Exactly at the limit nothing is cut and no ellipsis is added.
    EXPECT_EQ(detail_of(std::string(200, 'x')), std::string(200, 'x'));
}

TEST(ErrorFromResponse, CurrentNodeIsConverted)
{
    auto error = error_from_response(409, R"({"current":)" + node_json(R"("trashedAt":"")") + "}");
    // This pointer does not own the node; `error` keeps it alive until the test ends.
    auto const* current = error.http_error()->current.get();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->node.id, testing::id(testing::node_text));
    EXPECT_EQ(current->node.version, 3);
    EXPECT_TRUE(current->trashed);
}

namespace {
// Naming the record selects the overload that takes record_name and from_json from ApiWait.
Result<ApiWait> decode_wait(uint16_t status, std::string body)
{
    return decode_json<ApiWait>(ApiResponse { status, std::move(body) });
}
}

TEST(DecodeJson, WholeBodyIsOneStrictValue)
{
    // Whitespace after the value is allowed, other text is not. The 204 below is decoded like a
    // 200, because the whole 2xx range counts as success.
    EXPECT_EQ(decode_wait(200, "{\"changed\":true,\"cursor\":4} \t\r\n").value(), (ApiWait { true, 4 }));
    EXPECT_EQ(decode_wait(204, "{\"cursor\":4,\"changed\":false}").value(), (ApiWait { false, 4 }));
    // The last body is valid JSON and is refused for its shape: ApiWait needs an object. The
    // others are empty, blank, cut short, followed by more text, or repeat a key.
    std::string const refused[] = {
        "",
        "   ",
        "{\"changed\":true,\"cursor\":4} x",
        "{\"changed\":true,\"cursor\":4}{}",
        "{\"changed\":true,\"cursor\":4",
        "{\"changed\":true,\"changed\":true,\"cursor\":4}",
        "[]",
    };
    for (auto const& body : refused) {
        auto result = decode_wait(200, body);
        ASSERT_FALSE(result) << body;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Serialization)) << body;
        EXPECT_NE(result.error().message().find("struct ApiWait"), std::string::npos) << result.error().message();
    }
}

TEST(DecodeJson, FailingStatusGivesTheHttpError)
{
    auto result = decode_wait(503, R"({"code":"maintenance"})");
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is(CoreError::Kind::Http));
    // The body's own code wins over "service_unavailable", the default for 503.
    EXPECT_EQ(result.error().http_error()->code, "maintenance");
    // 199 and 300 lie just outside the success range. Their body is valid JSON, so the status
    // alone causes the failure, and neither status has a default code of its own.
    EXPECT_EQ(decode_wait(199, "{}").error().http_error()->code, "error");
    EXPECT_EQ(decode_wait(300, "{}").error().http_error()->code, "error");
}

TEST(DecodeJson, NestingLimitCountsSkippedValues)
{
    // The outer object is one level, so depth - 1 arrays go inside it. They sit under "x", which
    // is no field of ApiWait, to show that the limit also holds for values the record does not
    // use.
    auto nested = [](size_t depth) {
        return R"({"changed":true,"cursor":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(decode_wait(200, nested(127)));   // the object plus 126 arrays
    auto deep = decode_wait(200, nested(128));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().is(CoreError::Kind::Serialization));
    // Far deeper input fails the same way without touching recursive code.
    EXPECT_FALSE(decode_wait(200, std::string(1'000'000, '[')));
}

TEST(DecodeJson, MessagesNeverQuoteTheBody)
{
    // A body that breaks off inside a string: the reader's own message would echo it.
    std::string const bodies[] = {
        "{\"accessToken\":\"secret-token\x01\"}",
        "{\"accessToken\":\"secret-token\xFF\"}",
        "{\"accessToken\":\"secret-token",
    };
    for (auto const& body : bodies) {
        // Status 200 sends the body down the parsing path; a failing status would go to
        // error_from_response instead.
        auto result = decode_json<ApiWait>(ApiResponse { 200, body });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string().find("secret"), std::string::npos) << result.error().to_string();
    }
}

}
