/*
 * Checks the display texts and queries of CoreError, and how TRY carries errors up through nested
 * calls. A table sets every kind against its exact text, and three small helpers form a chain that
 * can fail at different steps.
 */
#include "core/util/core_error.h"

#include <gtest/gtest.h>

#include "core/util/result.h"

namespace drive {

TEST(CoreError, DisplayTexts)
{
    struct Case {
        CoreError error;
        std::string text;
    };
    // A change of wording in to_string has to be repeated here. Http has two rows, without and
    // with a detail, and the empty invalid value shows that the prefix stays whole, trailing space
    // included.
    Case cases[] = {
        { CoreError::io(std::make_error_code(std::errc::permission_denied), "denied"), "io: denied" },
        { CoreError::database(1, "no such table: x"), "database: no such table: x" },
        { CoreError::serialization("missing field"), "serialization: missing field" },
        { CoreError::invalid_hash("ABC"), "invalid hash: ABC" },
        { CoreError::invalid_id("nope"), "invalid id: nope" },
        { CoreError::invalid_value(""), "invalid value: " },
        { CoreError::chunking("short read"), "chunking: short read" },
        { CoreError::remote("no client"), "remote: no client" },
        { CoreError::not_found("pending op x"), "not found: pending op x" },
        { CoreError::identity_mismatch("a/b/c", "an unidentified store with data"),
            "store belongs to an unidentified store with data, not a/b/c" },
        { CoreError::store_changed(), "store changed since it was read" },
        { CoreError::offline("timed out"), "offline: timed out" },
        { CoreError::http({ 409, "name_taken", "", nullptr }), "http 409 name_taken" },
        { CoreError::http({ 507, "quota_exceeded", "drive is full", nullptr }), "http 507 quota_exceeded: drive is full" },
        { CoreError::signed_out("device_wipe"), "signed out: device_wipe" },
        { CoreError::cancelled("sync paused"), "cancelled: sync paused" },
        { CoreError::tls("certificate has expired"), "secure connection failed: certificate has expired" },
        { CoreError::protocol("unsupported reply"), "protocol error: unsupported reply" },
    };
    // The kind's name is printed on a mismatch to tell which row failed.
    for (auto const& c : cases)
        EXPECT_EQ(c.error.to_string(), c.text) << kind_name(c.error.kind());
}

TEST(CoreError, KindsAreQueryableWithoutFormatting)
{
    auto missing = CoreError::from_errno(ENOENT);
    EXPECT_TRUE(missing.is(CoreError::Kind::Io));
    EXPECT_TRUE(missing.is_not_found_io());
    // This is an Io error too, so the query must look at the code and not just the kind.
    EXPECT_FALSE(CoreError::from_errno(EACCES).is_not_found_io());
    auto http = CoreError::http({ 410, "gone", "", nullptr });
    ASSERT_NE(http.http_error(), nullptr);
    EXPECT_EQ(http.http_error()->status, 410);
    EXPECT_EQ(CoreError::offline("x").http_error(), nullptr);
    EXPECT_TRUE(http.has_status(410));
    EXPECT_FALSE(http.has_status(404));
    EXPECT_TRUE(http.has_code("gone"));
    EXPECT_FALSE(http.has_code("Gone"));
    // The message equals the code asked for, but has_code looks in the Http payload, which this
    // kind lacks.
    EXPECT_FALSE(CoreError::offline("gone").has_code("gone"));
}

namespace {
Result<int> half(int value)
{
    if (value % 2)
        return fail(CoreError::invalid_value("odd"));
    return value / 2;
}
Result<void> check(int value)
{
    if (value < 0)
        return fail(CoreError::invalid_value("negative"));
    return {};
}
Result<int> quarter(int value)
{
    // TRY leaves this function with the error if the call fails, and otherwise yields its value. A
    // Result<void> has none, so it stands here as a plain statement.
    TRY(check(value));
    int h = TRY(half(value));
    // For 6, the first half gives 3 and this second call fails on the odd number. For 8, the steps
    // give 4 and then 2.
    return TRY(half(h));
}
}

TEST(CoreError, TryReturnsEarlyWithTheError)
{
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().to_string(), "invalid value: odd");
    // Since -4 is even, half would accept it, so this error proves that check ran first and ended
    // the call.
    EXPECT_EQ(quarter(-4).error().to_string(), "invalid value: negative");
}

}
