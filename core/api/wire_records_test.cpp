// Reader tables for the answer records: missing, null, duplicate and wrong-type keys, unknown keys
// skipped, and the ranges of integers.

#include <gtest/gtest.h>
#include <initializer_list>

#include "core/api/account.h"
#include "tests/support/api_test_support.h"
#include "core/api/changes.h"
#include "core/api/content.h"
#include "core/api/problem.h"
#include "core/api/tree.h"
#include "core/api/wire.h"

namespace drive {

using namespace testing;

namespace {

// Joins members into one JSON object.
std::string obj(std::initializer_list<std::string> members)
{
    std::string text = "{";
    for (auto const& member : members) {
        // A size above 1 means a member already follows the brace, so the comma goes only between
        // members. Members are joined as text, which lets a row hold the same key twice; a JSON
        // object value could not express that.
        if (text.size() > 1)
            text += ",";
        text += member;
    }
    return text + "}";
}

// The value is pasted in as raw JSON, so a string needs its own quotes: kv("cursor", "5") gives a
// number, while kv("cursor", "\"5\"") gives a string. Nothing is escaped in either helper.
std::string kv(std::string const& key, std::string const& value) { return "\"" + key + "\":" + value; }
std::string quoted(std::string const& text) { return "\"" + text + "\""; }

struct Row {
    std::string text;
    bool accepted;
};

// Decodes each row as a 200 answer; refused rows must fail with Serialization naming `record`
// (the record itself or, for nested failures, the inner record).
template<typename Record>
void check_rows(std::vector<Row> const& rows)
{
    // Each row is judged on its own, and the row's text is printed on failure because the rows
    // have no names.
    for (auto const& row : rows) {
        auto result = decode_json<Record>(ApiResponse { 200, row.text });
        if (row.accepted) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result) << row.text << " -> " << result.error().to_string();
        } else {
            // This must be an ASSERT, since the next lines read result.error(). It returns from
            // check_rows, so the remaining rows of that table are not run, but the calling test
            // goes on with its next table.
            ASSERT_FALSE(result) << row.text;
            EXPECT_TRUE(result.error().is(CoreError::Kind::Serialization)) << row.text;
            // Only the text "struct " is searched for, so a row passes whether the message names
            // the outer record or a nested one.
            EXPECT_NE(result.error().message().find("struct "), std::string::npos) << row.text << " -> " << result.error().message();
        }
    }
}

// These three already carry their quotes and go straight into kv as values.
std::string const N = quoted(node_text);
std::string const P = quoted(parent_text);
std::string const H = quoted(hash_text);
// The value nests an object, an array, a null and a fraction, so a reader that skips unknown keys
// has to step over a whole tree and not just a scalar.
std::string const unknown = kv("zz", R"([{"a":[null,{}]},1.5])");

}

TEST(WireRecords, SnapshotAndChildrenPages)
{
    std::string const items = kv("items", "[" + node_json() + "]");
    // The cursor is a signed integer: -5 is accepted, but 5.0 is refused although its value is
    // whole. A second cursor fails even when it repeats the same number. nextPageToken may be
    // missing or null, but not a number. One bad element, such as {"id":1} after a good node,
    // fails the whole page.
    check_rows<ApiSnapshotPage>({
        { obj({ items, kv("cursor", "5"), kv("nextPageToken", "\"t\"") }), true },
        { obj({ kv("items", "[]"), kv("cursor", "-5") }), true },
        { obj({ kv("items", "[]"), kv("cursor", "5"), kv("nextPageToken", "null"), unknown }), true },
        { obj({ items }), false },
        { obj({ items, kv("cursor", "null") }), false },
        { obj({ items, kv("cursor", "5.0") }), false },
        { obj({ kv("cursor", "5") }), false },
        { obj({ kv("items", "null"), kv("cursor", "5") }), false },
        { obj({ kv("items", "[null]"), kv("cursor", "5") }), false },
        { obj({ kv("items", "{}"), kv("cursor", "5") }), false },
        { obj({ kv("items", "[" + node_json() + ",{\"id\":1}]"), kv("cursor", "5") }), false },
        { obj({ items, kv("cursor", "5"), kv("cursor", "5") }), false },
        { obj({ items, kv("cursor", "5"), kv("nextPageToken", "7") }), false },
    });
    // This page has no cursor, so items alone is enough, and an empty list is a valid page where a
    // missing one is not.
    check_rows<ApiNodePage>({
        { obj({ items, kv("nextPageToken", "null") }), true },
        { obj({ kv("items", "[]") }), true },
        { obj({}), false },
        { obj({ items, items }), false },
    });
}

TEST(WireRecords, ChangesWaitAndConflicts)
{
    auto change = [](std::string const& op, std::initializer_list<std::string> extra = {}) {
        std::string text = obj({ kv("seq", "1"), kv("op", op), kv("node", node_json()) });
        // Inserting before the last character puts the member inside the closing brace: {"seq":1}
        // with "seq":2 becomes {"seq":1,"seq":2}. That is how the duplicate-key row is built. The
        // leading comma needs an object that already has a member.
        for (auto const& member : extra)
            text.insert(text.size() - 1, "," + member);
        return text;
    };
    // The page's own fields are fixed and valid, so a refused row built with it can only fail
    // because of the changes inside.
    auto page = [](std::string const& changes) { return obj({ kv("changes", "[" + changes + "]"), kv("cursor", "17"), kv("hasMore", "false") }); };
    std::vector<Row> rows;
    // These are the operation names the reader must accept. An operation added to the reader needs
    // an entry here, or it goes untested.
    for (auto const* op : { "create", "update", "move", "trash", "restore", "purge" })
        rows.push_back({ page(change(quoted(op))), true });
    // Operation names match exactly, so "Trash", the empty string and the unknown "delete" are
    // refused, and "delete" fails the page even after a good change. deviceId may be missing or
    // null, but when it is a string it has to be a well-formed id. The rows written with obj drop
    // or replace one field at a time, first of the change and then of the page.
    rows.insert(rows.end(), {
        { page(""), true },
        { page(change("\"trash\"", { kv("deviceId", "null") })), true },
        { page(change("\"trash\"", { kv("deviceId", P), unknown })), true },
        { page(change("\"create\"") + "," + change("\"delete\"")), false },
        { page(change("\"Trash\"")), false },
        { page(change("\"\"")), false },
        { page(change("null")), false },
        { page(change("\"move\"", { kv("deviceId", "\"\"") })), false },
        { page(change("\"move\"", { kv("seq", "2") })), false },
        { page(obj({ kv("seq", "2.0"), kv("op", "\"move\""), kv("node", node_json()) })), false },
        { page(obj({ kv("seq", "\"2\""), kv("op", "\"move\""), kv("node", node_json()) })), false },
        { page(obj({ kv("op", "\"move\""), kv("node", node_json()) })), false },
        { page(obj({ kv("seq", "1"), kv("op", "\"move\"") })), false },
        { page(obj({ kv("seq", "1"), kv("op", "\"move\""), kv("node", "null") })), false },
        { obj({ kv("changes", "[]"), kv("cursor", "17") }), false },
        { obj({ kv("changes", "[]"), kv("hasMore", "true") }), false },
        { obj({ kv("cursor", "17"), kv("hasMore", "true") }), false },
        { obj({ kv("changes", "[]"), kv("cursor", "17"), kv("hasMore", "null") }), false },
        { obj({ kv("changes", "[]"), kv("cursor", "17"), kv("hasMore", "0") }), false },
    });
    check_rows<ApiChangePage>(rows);

    // Both fields are required. In the last row the two values of changed contradict each other,
    // and the reader must refuse the object instead of picking the first or the last.
    check_rows<ApiWait>({
        { obj({ kv("changed", "true"), kv("cursor", "3"), unknown }), true },
        { "{}", false },
        { obj({ kv("changed", "true") }), false },
        { obj({ kv("cursor", "3") }), false },
        { obj({ kv("changed", "null"), kv("cursor", "3") }), false },
        { obj({ kv("changed", "true"), kv("cursor", "\"3\"") }), false },
        { obj({ kv("changed", "true"), kv("changed", "false"), kv("cursor", "3") }), false },
    });

    // The copy is passed as JSON text, so rows can break the inner object while originalId stays
    // valid.
    auto conflict = [](std::string const& copy) { return obj({ kv("originalId", N), kv("copy", copy) }); };
    // Of the copy, only its id is needed and other keys in it are skipped. A missing, null or
    // malformed id on either side fails the whole list.
    check_rows<ApiConflictList>({
        { obj({ kv("items", "[]") }), true },
        { obj({ kv("items", "[" + conflict(obj({ kv("id", P), unknown })) + "]") }), true },
        { obj({ kv("items", "[" + conflict("{}") + "]") }), false },
        { obj({ kv("items", "[" + conflict("null") + "]") }), false },
        { obj({ kv("items", "[" + obj({ kv("copy", obj({ kv("id", P) })) }) + "]") }), false },
        { obj({ kv("items", "[" + obj({ kv("originalId", "null"), kv("copy", obj({ kv("id", P) })) }) + "]") }), false },
        { obj({ kv("items", "[" + conflict(obj({ kv("id", "\"x\"") })) + "]") }), false },
        { obj({ kv("items", "null") }), false },
        { "{}", false },
    });
}

TEST(WireRecords, ManifestAndUploadPlan)
{
    std::string const rev = kv("revisionId", quoted(revision_text));
    std::string const gateway = kv("gatewayUrl", "\"https://gw\"");
    // The hash is fixed and valid here; the rows that test hashes write their block out by hand.
    auto block = [](std::string const& size) { return obj({ kv("hash", H), kv("size", size) }); };
    // The size is passed as text because the rows need numbers that no C++ integer type holds,
    // such as 18446744073709551616, and spellings such as 1e3.
    auto manifest = [&](std::string const& size, std::string const& blocks, std::initializer_list<std::string> extra = {}) {
        std::string text = obj({ rev, kv("size", size), kv("blocks", "[" + blocks + "]"), gateway });
        for (auto const& member : extra)
            text.insert(text.size() - 1, "," + member);
        return text;
    };
    // A manifest size spans the unsigned 64-bit range and a block size the unsigned 32-bit range:
    // 4294967295 is accepted and 4294967296 refused. The second row pairs the two maxima, which
    // shows that reading does not compare the sum of the blocks with the size. 1e3 is refused for
    // its spelling, although it equals 1000. transferToken may be left out but not null, unlike
    // nextPageToken in the page records. The 63-character hash is refused for its length.
    check_rows<ApiManifest>({
        { manifest("0", ""), true },
        { manifest("18446744073709551615", block("4294967295")), true },
        { manifest("5", block("0") + "," + block("5"), { kv("transferToken", "\"t\""), unknown }), true },
        { manifest("5", block("4294967296")), false },
        { manifest("5", block("-1")), false },
        { manifest("5", block("1.5")), false },
        { manifest("5", block("null")), false },
        { manifest("5", obj({ kv("hash", H) })), false },
        { manifest("5", obj({ kv("size", "1") })), false },
        { manifest("5", obj({ kv("hash", "\"" + std::string(63, 'a') + "\""), kv("size", "1") })), false },
        { manifest("5", obj({ kv("hash", H), kv("hash", H), kv("size", "1") })), false },
        { manifest("-1", ""), false },
        { manifest("1.5", ""), false },
        { manifest("1e3", ""), false },
        { manifest("18446744073709551616", ""), false },
        { manifest("0", "", { kv("transferToken", "null") }), false },
        { manifest("0", "", { kv("transferToken", "5") }), false },
        { obj({ rev, kv("size", "0"), kv("blocks", "[]") }), false },
        { obj({ rev, kv("size", "0"), gateway }), false },
        { obj({ kv("size", "0"), kv("blocks", "[]"), gateway }), false },
        { obj({ rev, kv("blocks", "[]"), gateway }), false },
        { obj({ rev, kv("size", "0"), kv("blocks", "null"), gateway }), false },
    });

    // The session id borrows the revision id's text, since these rows only need an id that parses.
    std::string const session = kv("uploadSessionId", quoted(revision_text));
    // The same hash listed twice in missing is accepted, so code using the plan has to cope with
    // repeats. A hash of 64 capital letters is refused, because upper case is not a valid
    // spelling. An empty list is valid, but null is not.
    check_rows<ApiUploadPlan>({
        { obj({ session, kv("missing", "[]"), gateway }), true },
        { obj({ session, kv("missing", "[" + H + "," + H + "]"), gateway, kv("transferToken", "\"t\""), unknown }), true },
        { obj({ session, gateway }), false },
        { obj({ session, kv("missing", "null"), gateway }), false },
        { obj({ session, kv("missing", "[null]"), gateway }), false },
        { obj({ session, kv("missing", "[\"" + std::string(64, 'A') + "\"]"), gateway }), false },
        { obj({ session, kv("missing", "[]") }), false },
        { obj({ kv("missing", "[]"), gateway }), false },
        { obj({ session, kv("missing", "[]"), gateway, kv("transferToken", "null") }), false },
        { obj({ session, session, kv("missing", "[]"), gateway }), false },
    });

    // The tables above only tell accepted from refused, so this reads the values back. The sizes 3
    // and 4 differ so that checking blocks[1] against 4 also proves that the order of the blocks
    // is kept.
    auto read = decode_json<ApiManifest>(ApiResponse { 200, manifest("7", block("3") + "," + block("4")) }).value();
    EXPECT_EQ(read.size, 7u);
    EXPECT_EQ(read.transfer_token, "");
    EXPECT_EQ(read.gateway_url, "https://gw");
    ASSERT_EQ(read.blocks.size(), 2u);
    EXPECT_EQ(read.blocks[1], (ApiManifestBlock { parse_content_hash(hash_text).value(), 4 }));
}

TEST(WireRecords, ConflictOriginRoundTrip)
{
    ConflictOrigin origin { id(node_text), ConflictReason::Edit };
    // The expected text is compared character by character, so it fixes the key order, nodeId
    // before reason, and the absence of spaces.
    std::string const text = std::string(R"({"nodeId":")") + node_text + R"(","reason":"edit"})";
    EXPECT_EQ(serialize_conflict_origin(origin), text);
    EXPECT_EQ(deserialize_conflict_origin(text).value(), origin);
    // Reading is looser than writing: the keys may come in the other order with an unknown one
    // between them.
    EXPECT_EQ(deserialize_conflict_origin(obj({ kv("reason", "\"name\""), unknown, kv("nodeId", N) })).value(),
        (ConflictOrigin { id(node_text), ConflictReason::Name }));
    // Reason names are case-sensitive, neither key has a default, and repeating a key fails even
    // with an equal value.
    std::string const refused[] = {
        obj({ kv("nodeId", N) }),
        obj({ kv("reason", "\"edit\"") }),
        obj({ kv("nodeId", "null"), kv("reason", "\"edit\"") }),
        obj({ kv("nodeId", N), kv("reason", "null") }),
        obj({ kv("nodeId", N), kv("reason", "\"Edit\"") }),
        obj({ kv("nodeId", N), kv("reason", "\"edit\""), kv("reason", "\"edit\"") }),
    };
    for (auto const& text : refused) {
        auto result = deserialize_conflict_origin(text);
        ASSERT_FALSE(result) << text;
        // Unlike check_rows, this demands the record's own name in the message.
        EXPECT_NE(result.error().message().find("struct ConflictOrigin"), std::string::npos) << text << " -> " << result.error().message();
    }
}

TEST(WireRecords, AccountRecords)
{
    std::string const ns = obj({ kv("id", N), kv("organizationId", P), kv("kind", "\"team\""), kv("name", "\"D\""), kv("role", "\"owner\"") });
    auto list = [](std::string const& items) { return "[" + items + "]"; };
    // This answer is a bare array and not a record, so check_rows does not fit. The overload used
    // here takes a name for messages and a function that reads the parsed value.
    auto namespaces = [&](std::string const& body) { return decode_json(ApiResponse { 200, body }, "namespaces", [](Json const& value) {
        return read_array<ApiNamespace>(value, "namespaces", [](Json const& item) { return ApiNamespace::from_json(item); });
    }); };
    EXPECT_TRUE(namespaces(list("")));
    EXPECT_TRUE(namespaces(list(ns + "," + ns)));
    // In order: an object in place of the array, a missing role, a null role, an organization id
    // that does not parse, and a null element after a good one. Only refusal is checked here, not
    // the message.
    for (auto const& bad : std::vector<std::string> {
             "{}",
             list(obj({ kv("id", N), kv("organizationId", P), kv("kind", "\"team\""), kv("name", "\"D\"") })),
             list(obj({ kv("id", N), kv("organizationId", P), kv("kind", "\"team\""), kv("name", "\"D\""), kv("role", "null") })),
             list(obj({ kv("id", N), kv("organizationId", "\"x\""), kv("kind", "\"team\""), kv("name", "\"D\""), kv("role", "\"r\"") })),
             list(ns + ",null"),
         })
        EXPECT_FALSE(namespaces(bad)) << bad;

    auto organization = [](std::string const& text) { return ApiOrganization::from_json(parse_json(text).value()); };
    // The arrow matters: with it, the expectation looks at the flag of an organization that was
    // read, so a missing mfaEnrollmentRequired must give false.
    EXPECT_FALSE(organization(obj({ kv("id", N), kv("name", "\"O\"") }))->mfa_enrollment_required);
    EXPECT_TRUE(organization(obj({ kv("id", N), kv("name", "\"O\""), kv("mfaEnrollmentRequired", "true") }))->mfa_enrollment_required);
    // Without the arrow, the expectation looks at the result itself, so this and the next two
    // lines require the read to fail. Null is refused although the key may be left out.
    EXPECT_FALSE(organization(obj({ kv("id", N), kv("name", "\"O\""), kv("mfaEnrollmentRequired", "null") })));
    EXPECT_FALSE(organization(obj({ kv("id", "\"1\""), kv("name", "\"O\"") })));
    EXPECT_FALSE(organization(obj({ kv("id", N) })));

    // current may be left out, as in the accepted device, but not null. id and name have to be
    // present in each device.
    check_rows<ApiDeviceList>({
        { obj({ kv("items", "[]") }), true },
        { obj({ kv("items", "[" + obj({ kv("id", N), kv("name", "\"pc\""), unknown }) + "]") }), true },
        { "{}", false },
        { obj({ kv("items", "[" + obj({ kv("id", N), kv("name", "\"pc\""), kv("current", "null") }) + "]") }), false },
        { obj({ kv("items", "[" + obj({ kv("id", N) }) + "]") }), false },
    });

    std::string const user = kv("user", obj({ kv("id", P), unknown }));
    // The user is passed as a whole member, so a row can swap in a different key and leave the
    // session without a user while the rest stays valid.
    auto session = [&](std::string const& expires, std::string const& user_member) {
        return obj({ kv("accessToken", "\"a\""), kv("refreshToken", "\"r\""), kv("expiresIn", expires), kv("deviceId", N), user_member });
    };
    // expiresIn is a signed 64-bit integer: -5 is accepted, so code using it has to handle
    // negatives, while 9223372036854775808, one above the largest value, is refused. The last
    // three rows each leave out one of the other required fields.
    check_rows<ApiSession>({
        { session("3600", user), true },
        { session("-5", user), true },
        { session("3600.5", user), false },
        { session("9223372036854775808", user), false },
        { session("null", user), false },
        { session("3600", kv("user", "{}")), false },
        { session("3600", kv("user", "null")), false },
        { session("3600", kv("other", "1")), false },
        { obj({ kv("refreshToken", "\"r\""), kv("expiresIn", "1"), kv("deviceId", N), user }), false },
        { obj({ kv("accessToken", "\"a\""), kv("expiresIn", "1"), kv("deviceId", N), user }), false },
        { obj({ kv("accessToken", "\"a\""), kv("refreshToken", "\"r\""), kv("expiresIn", "1"), user }), false },
    });
}

}
