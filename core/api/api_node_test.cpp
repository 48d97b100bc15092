/*
 * Checks the reading of node records and their conversion to RemoteNode. Records are put together
 * as JSON text from small pieces, so a case can change a single key of a valid record, and then go
 * through parse_json and from_json. The first test covers accepted records and defaults, the
 * second refused ones with the text each message must contain, the third which time text and which
 * trash state the conversion takes.
 */
#include "core/api/api_node.h"

#include <gtest/gtest.h>

#include "tests/support/api_test_support.h"

namespace drive {

using testing::hash_text;
using testing::id;
using testing::node_text;
using testing::parent_text;
using testing::revision_text;

namespace {
// TRY passes on a parse failure, so a slip in the JSON of a case shows up as a failed read too.
Result<ApiNode> read_node(std::string const& text) { return ApiNode::from_json(TRY(parse_json(text))); }

// The smallest accepted revision has id and contentHash. extra is raw text added after them
// without a leading comma of its own, and since nothing filters it, a case can repeat a key, as
// the one with "id":"x" does.
std::string revision_json(std::string const& extra = {})
{
    std::string text = std::string(R"({"id":")") + revision_text + R"(","contentHash":")" + hash_text + "\"";
    if (!extra.empty())
        text += "," + extra;
    return text + "}";
}

std::string node_with(std::string const& keys) { return "{" + keys + "}"; }
// Stands before base_keys, which is built from it: objects of one source file are initialized in
// order of definition.
std::string const id_key = std::string(R"("id":")") + node_text + "\"";
// Together with the id, kind and version make up the smallest record from_json accepts.
std::string const base_keys = id_key + R"(,"kind":"folder","version":1)";
}

TEST(ApiNode, ReadsEveryKeyAndItsDefaults)
{
    // The size of -1 and the texts "t" and "u" show that reading sets no range for the size and
    // does not parse times.
    auto full = read_node(node_with(base_keys + R"(,"parentId":")" + parent_text + R"(","name":"Docs","revision":)"
        + revision_json(R"("size":-1,"mimeType":"text/plain","createdAt":"2024-03-01T12:34:56Z")")
        + R"(,"trashedAt":"t","updatedAt":"u")")).value();
    EXPECT_EQ(full.id, id(node_text));
    EXPECT_EQ(full.parent_id, id(parent_text));
    EXPECT_EQ(full.kind, NodeKind::Folder);
    EXPECT_EQ(full.name, "Docs");
    EXPECT_EQ(full.version, 1);
    ASSERT_TRUE(full.revision);
    EXPECT_EQ(full.revision->id, id(revision_text));
    EXPECT_EQ(full.revision->size, -1);
    EXPECT_EQ(full.revision->content_hash.to_hex(), hash_text);
    EXPECT_EQ(full.revision->mime_type, "text/plain");
    EXPECT_EQ(full.revision->created_at, "2024-03-01T12:34:56Z");
    EXPECT_EQ(full.trashed_at, "t");
    EXPECT_EQ(full.updated_at, "u");

    // Missing optionals, null optionals, unknown keys of any shape, other UUID forms.
    std::string const bare[] = {
        node_with(base_keys),
        node_with(base_keys + R"(,"parentId":null,"revision":null,"trashedAt":null,"updatedAt":null)"),
        node_with(base_keys + R"(,"extra":{"a":[1,2,{"b":null}]},"more":[[]],"z":null)"),
        R"({"id":"0190A000000070008000000000000001","kind":"folder","version":1})",
        R"({"id":"{0190a000-0000-7000-8000-000000000001}","kind":"folder","version":1})",
        R"({"id":"urn:uuid:0190a000-0000-7000-8000-000000000001","kind":"folder","version":1})",
    };
    // Each form has the same id and no optional values, so one set of checks serves for all; the
    // UUID forms cover upper case without hyphens, braces and the urn prefix.
    for (auto const& text : bare) {
        auto node = read_node(text);
        ASSERT_TRUE(node) << text << ": " << node.error().to_string();
        EXPECT_EQ(node->id, id(node_text)) << text;
        EXPECT_FALSE(node->parent_id) << text;
        EXPECT_EQ(node->name, "") << text;
        EXPECT_FALSE(node->revision) << text;
        EXPECT_FALSE(node->trashed_at) << text;
        EXPECT_FALSE(node->updated_at) << text;
    }

    auto minimal_revision = read_node(node_with(base_keys + R"(,"revision":)" + revision_json())).value();
    EXPECT_EQ(minimal_revision.revision->size, 0);
    EXPECT_EQ(minimal_revision.revision->mime_type, "");
    EXPECT_FALSE(minimal_revision.revision->created_at);
    // A repeated key fails even when both values agree. A negative version, on the other hand, is
    // accepted.
    EXPECT_EQ(read_node(node_with(base_keys + R"(,"version":1)")).error().kind(), CoreError::Kind::Serialization);
    EXPECT_EQ(read_node(node_with(id_key + R"(,"kind":"file","version":-3)"))->version, -3);
}

TEST(ApiNode, RefusedRecords)
{
    struct Case {
        std::string text;
        std::string names; // part of the message
    } const cases[] = {
        { node_with(R"("kind":"file","version":1)"), "`id`" },
        { node_with(R"("id":null,"kind":"file","version":1)"), "`id`" },
        { node_with(R"("id":"nope","kind":"file","version":1)"), "`id`" },
        { node_with(R"("id":7,"kind":"file","version":1)"), "`id`" },
        { node_with(id_key + R"(,"version":1)"), "`kind`" },
        { node_with(id_key + R"(,"kind":null,"version":1)"), "`kind`" },
        { node_with(id_key + R"(,"kind":"Folder","version":1)"), "`kind`" },
        { node_with(id_key + R"(,"kind":"link","version":1)"), "`kind`" },
        { node_with(id_key + R"(,"kind":"file")"), "`version`" },
        { node_with(id_key + R"(,"kind":"file","version":null)"), "`version`" },
        { node_with(id_key + R"(,"kind":"file","version":2.0)"), "`version`" },
        { node_with(id_key + R"(,"kind":"file","version":1e2)"), "`version`" },
        { node_with(id_key + R"(,"kind":"file","version":"2")"), "`version`" },
        { node_with(id_key + R"(,"kind":"file","version":9223372036854775808)"), "`version`" },
        { node_with(base_keys + R"(,"name":null)"), "`name`" },
        { node_with(base_keys + R"(,"name":5)"), "`name`" },
        { node_with(base_keys + R"(,"parentId":"")"), "`parentId`" },
        { node_with(base_keys + R"(,"trashedAt":true)"), "`trashedAt`" },
        { node_with(base_keys + R"(,"updatedAt":1)"), "`updatedAt`" },
        { node_with(base_keys + R"(,"revision":[])"), "struct ApiRevision" },
        { node_with(base_keys + R"(,"id":")" + node_text + "\""), "duplicate" },
        { node_with(base_keys + R"(,"revision":{"id":")" + revision_text + R"("})"), "`contentHash`" },
        { node_with(base_keys + R"(,"revision":{"contentHash":")" + hash_text + R"("})"), "`id`" },
        { node_with(base_keys + R"(,"revision":)" + revision_json(R"("size":null)")), "`size`" },
        { node_with(base_keys + R"(,"revision":)" + revision_json(R"("size":1.5)")), "`size`" },
        { node_with(base_keys + R"(,"revision":)" + revision_json(R"("mimeType":null)")), "`mimeType`" },
        { node_with(base_keys + R"(,"revision":)" + revision_json(R"("createdAt":5)")), "`createdAt`" },
        { node_with(base_keys + R"(,"revision":{"id":")" + revision_text + R"(","contentHash":")" + std::string(hash_text).substr(1) + R"("})"), "invalid hash" },
        { node_with(base_keys + R"(,"revision":)" + revision_json(R"("id":"x")")), "duplicate" },
        { "[]", "struct ApiNode" },
        { "null", "struct ApiNode" },
    };
    // Among the refused versions, 2.0 and 1e2 are whole numbers but not written as integers, and
    // 9223372036854775808 is one more than the largest int64_t. "Folder" fails because kinds are
    // case-sensitive, and the shortened hash lacks its first digit.
    for (auto const& c : cases) {
        auto node = read_node(c.text);
        ASSERT_FALSE(node) << c.text;
        EXPECT_TRUE(node.error().is(CoreError::Kind::Serialization)) << c.text;
        // The kind is Serialization throughout, so only the key or record named in the message
        // tells the intended refusal from another one.
        EXPECT_NE(node.error().message().find(c.names), std::string::npos) << c.text << " -> " << node.error().message();
    }
}

TEST(RemoteNodeFromApi, TakesFieldsAndChoosesOneTimeText)
{
    // extra goes into a valid record that already has a parent, the name a.txt and version 3, as
    // the checks on plain show; value() requires that the read itself succeeds.
    auto node_of = [](std::string const& extra) {
        return remote_node_from_api(read_node(testing::node_json(extra)).value());
    };
    std::string const march = "2024-03-01T12:34:56Z";
    // The march text in milliseconds since 1970: 1709251200 s up to midnight plus 45296 s for
    // 12:34:56, times 1000.
    int64_t const march_ms = 1709296496000;
    std::string const revision = R"("revision":)" + revision_json(R"("size":12,"mimeType":"text/plain")");

    auto plain = node_of("");
    EXPECT_EQ(plain.node.id, id(node_text));
    EXPECT_EQ(plain.node.parent_id, id(parent_text));
    EXPECT_EQ(plain.node.name, "a.txt");
    EXPECT_EQ(plain.node.kind, NodeKind::File);
    EXPECT_EQ(plain.node.version, 3);
    EXPECT_FALSE(plain.node.content_hash);
    EXPECT_FALSE(plain.node.revision_id);
    // Absent, not 0: only a revision gives a size.
    EXPECT_FALSE(plain.size);
    EXPECT_FALSE(plain.modified_at);
    EXPECT_FALSE(plain.trashed);

    auto with_revision = node_of(revision + R"(,"updatedAt":")" + march + "\"");
    EXPECT_EQ(with_revision.node.content_hash->to_hex(), hash_text);
    EXPECT_EQ(with_revision.node.revision_id, id(revision_text));
    EXPECT_EQ(with_revision.size, 12);
    EXPECT_EQ(with_revision.modified_at, march_ms); // revision without createdAt: updatedAt

    // With offset +01:00, 12:34:56.5 is 11:34:56.5 in UTC: 1709296496000 - 3600000 + 500 =
    // 1709292896500. A null createdAt counts as missing, so updatedAt is used. An empty or
    // unreadable trashedAt still means trashed, since only its presence is looked at.
    struct Case {
        std::string extra;
        std::optional<int64_t> modified_at;
        bool trashed;
    } const cases[] = {
        { R"("updatedAt":")" + march + "\"", march_ms, false },
        { R"("updatedAt":"yesterday")", std::nullopt, false },
        { R"("revision":)" + revision_json(R"("createdAt":"2024-03-01T12:34:56.5+01:00")") + R"(,"updatedAt":"x")", 1709292896500, false },
        // An unreadable createdAt is not replaced by a readable updatedAt.
        { R"("revision":)" + revision_json(R"("createdAt":"bad")") + R"(,"updatedAt":")" + march + "\"", std::nullopt, false },
        { R"("revision":)" + revision_json(R"("createdAt":null)") + R"(,"updatedAt":")" + march + "\"", march_ms, false },
        { R"("trashedAt":"")", std::nullopt, true },
        { R"("trashedAt":"not a time")", std::nullopt, true },
        { R"("trashedAt":null)", std::nullopt, false },
    };
    for (auto const& c : cases) {
        auto remote = node_of(c.extra);
        EXPECT_EQ(remote.modified_at, c.modified_at) << c.extra;
        EXPECT_EQ(remote.trashed, c.trashed) << c.extra;
    }
}

}
