/*
 * Pins the JSON text of NodeState and Counts, what their readers accept and refuse, and the limits
 * of counter addition. The golden tests compare whole strings, so a change of key order, spacing
 * or spelling fails them, and they read the same text back to show that nothing is lost. The
 * refusal test puts one faulty piece into an otherwise valid record.
 */
#include "core/model/node.h"

#include <gtest/gtest.h>
#include <limits>

namespace drive {

namespace {
// Takes the value without a check, so the literals in these tests must parse.
Uuid id(char const* text) { return parse_id(text).value(); }
}

TEST(NodeState, GoldenTextWithAndWithoutOptionals)
{
    NodeState bare { id("00000000-0000-7000-8000-000000000001"), std::nullopt, "root", NodeKind::Folder, std::nullopt, std::nullopt, 0 };
    // An absent optional is written as null and not left out.
    std::string const bare_text = R"({"id":"00000000-0000-7000-8000-000000000001","parent_id":null,"name":"root","kind":"folder","content_hash":null,"revision_id":null,"version":0})";
    EXPECT_EQ(serialize_node_state(bare), bare_text);

    // The name holds quotes and a newline, which must come out escaped, and the version is
    // negative.
    NodeState full { id("00000000-0000-7000-8000-000000000002"), id("00000000-0000-7000-8000-000000000001"), "a \"q\"\n.txt",
        NodeKind::File, blake3_of(std::string_view("abc")), id("00000000-0000-7000-8000-0000000000ff"), -3 };
    std::string const full_text = R"({"id":"00000000-0000-7000-8000-000000000002","parent_id":"00000000-0000-7000-8000-000000000001","name":"a \"q\"\n.txt","kind":"file","content_hash":"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85","revision_id":"00000000-0000-7000-8000-0000000000ff","version":-3})";
    EXPECT_EQ(serialize_node_state(full), full_text);

    EXPECT_EQ(deserialize_node_state(bare_text).value(), bare);
    EXPECT_EQ(deserialize_node_state(full_text).value(), full);
    // Keys in any order, optionals left out, unknown keys skipped.
    EXPECT_EQ(deserialize_node_state(R"({"version":0,"size":12,"kind":"folder","name":"root","id":"00000000000070008000000000000001"})").value(), bare);
}

TEST(NodeState, RefusedTexts)
{
    std::string const hash = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
    // Supplies a valid id and name and the closing brace, so the fragment passed in decides
    // whether the record is refused.
    auto node = [&](std::string const& extra) {
        return R"({"id":"00000000-0000-7000-8000-000000000001","name":"a",)" + extra + "}";
    };
    // The hash rows hold 63 digits, 65 digits, then 64 with a capital "A": content_hash may be
    // absent, but a bad one fails the whole record. 1.0 is refused although it is whole, and
    // 9223372036854775808 is one above the int64 maximum.
    std::string refused[] = {
        node(R"("kind":"file")"),                                   // no version
        node(R"("kind":"file","version":1,"version":1)"),           // duplicate
        node(R"("kind":"Folder","version":1)"),                     // kind text
        node(R"("kind":"FILE","version":1)"),
        node(R"("kind":"file","version":"1")"),                     // wrong type
        node(R"("kind":"file","version":1.0)"),
        node(R"("kind":"file","version":9223372036854775808)"),
        node(R"("kind":null,"version":1)"),                         // null where required
        node(R"("kind":"file","version":1,"content_hash":")" + hash.substr(1) + "\""),
        node(R"("kind":"file","version":1,"content_hash":")" + hash + "0\""),
        node(R"("kind":"file","version":1,"content_hash":"A)" + hash.substr(1) + "\""),
        node(R"("kind":"file","version":1,"parent_id":"x")"),
        node(R"("kind":"file","version":1} )") + "x",
    };
    for (auto const& text : refused) {
        auto result = deserialize_node_state(text);
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Serialization)) << text;
    }
    auto bad_hash = deserialize_node_state(node(R"("kind":"file","version":1,"content_hash":"A)" + hash.substr(1) + "\""));
    // The hash parser's own words must survive being wrapped as a Serialization error.
    EXPECT_NE(bad_hash.error().message().find("invalid hash: A"), std::string::npos);
}

TEST(Counts, GoldenTextAndStrictReading)
{
    Counts counts { -5, 2, 3, 4, 5 };
    std::string const text = R"({"uploadBytes":-5,"downloadBytes":2,"uploadFiles":3,"downloadFiles":4,"conflicts":5})";
    EXPECT_EQ(serialize_counts(counts), text);
    EXPECT_EQ(deserialize_counts(text).value(), counts);
    // Keys in reverse order, an unknown key and a blank after the object are accepted, while the
    // letter after it in the last check is not.
    EXPECT_EQ(deserialize_counts(R"({"conflicts":5,"downloadFiles":4,"uploadFiles":3,"downloadBytes":2,"uploadBytes":-5,"x":[]} )").value(), counts);
    EXPECT_FALSE(deserialize_counts(R"({"uploadBytes":1,"downloadBytes":2,"uploadFiles":3,"downloadFiles":4})"));
    EXPECT_FALSE(deserialize_counts(R"({"uploadBytes":9223372036854775808,"downloadBytes":2,"uploadFiles":3,"downloadFiles":4,"conflicts":5})"));
    EXPECT_FALSE(deserialize_counts(R"({"uploadBytes":1.5,"downloadBytes":2,"uploadFiles":3,"downloadFiles":4,"conflicts":5})"));
    EXPECT_FALSE(deserialize_counts(text + "x"));
}

TEST(Counts, AdditionSaturates)
{
    constexpr auto max = std::numeric_limits<int64_t>::max();
    constexpr auto min = std::numeric_limits<int64_t>::min();
    Counts a { max - 1, min + 1, 1, 0, 0 };
    // max - 1 + 5 stops at max and min + 1 - 5 at min, while the third field adds up to 2 as
    // usual.
    a += Counts { 5, -5, 1, 0, 0 };
    EXPECT_EQ(a, (Counts { max, min, 2, 0, 0 }));
}

TEST(NodeKinds, TextsAreExact)
{
    EXPECT_EQ(parse_node_kind("folder"), NodeKind::Folder);
    EXPECT_EQ(parse_node_kind("file"), NodeKind::File);
    EXPECT_EQ(parse_node_kind("Folder"), std::nullopt);
    EXPECT_EQ(parse_conflict_reason("edit"), ConflictReason::Edit);
    EXPECT_EQ(parse_conflict_reason("Edit"), std::nullopt);
    EXPECT_EQ(tree_table(Tree::Synced), "synced_nodes");
}

}
