/*
 * Pins the exact JSON of planned ops and the texts of op states, so that a change to either shows
 * up as a failing comparison. A shared table pairs ops with their expected JSON, and the first
 * test runs it in both directions. The next two feed the parser texts that are loosely written but
 * valid, then texts it must refuse. The rest check node ids, keys and state names. The two fixture
 * nodes and their JSON strings are separate constants, so changing a node means changing its text
 * too.
 */
#include "core/model/op.h"

#include <gtest/gtest.h>

namespace drive {

namespace {

Uuid id(char const* text) { return parse_id(text).value(); }

NodeState const node_a { id("00000000-0000-7000-8000-00000000000a"), id("00000000-0000-7000-8000-000000000001"), "a.txt",
    NodeKind::File, std::nullopt, std::nullopt, 4 };
// Shares parent and name with node_a but differs in id, revision and version, so an op that mixes
// up its remote and local node yields a different id and different JSON.
NodeState const node_b { id("00000000-0000-7000-8000-00000000000b"), id("00000000-0000-7000-8000-000000000001"), "a.txt",
    NodeKind::File, std::nullopt, id("00000000-0000-7000-8000-0000000000cc"), 9 };

// Spelled out instead of produced by the serializer, so the expected text stays independent of the
// code under test.
std::string const a_json = R"({"id":"00000000-0000-7000-8000-00000000000a","parent_id":"00000000-0000-7000-8000-000000000001","name":"a.txt","kind":"file","content_hash":null,"revision_id":null,"version":4})";
std::string const b_json = R"({"id":"00000000-0000-7000-8000-00000000000b","parent_id":"00000000-0000-7000-8000-000000000001","name":"a.txt","kind":"file","content_hash":null,"revision_id":"00000000-0000-7000-8000-0000000000cc","version":9})";
std::string const a_id = "00000000-0000-7000-8000-00000000000a";
std::string const p_id = "00000000-0000-7000-8000-000000000001";

struct Golden {
    Op op;
    std::string text;
};

// Seventeen rows cover the fifteen variants: Upload and MoveRemote appear twice, once with their
// optional UUID set and once with it written as null. The -2 in the first MoveRemote row shows
// that if_version keeps its sign.
std::vector<Golden> goldens()
{
    Uuid a = node_a.id;
    Uuid parent = *node_a.parent_id;
    return {
        { ops::CreateRemote { node_a }, R"({"type":"create_remote","node":)" + a_json + "}" },
        { ops::CreateLocal { node_a }, R"({"type":"create_local","node":)" + a_json + "}" },
        { ops::Upload { node_a, std::nullopt }, R"({"type":"upload","node":)" + a_json + R"(,"base_revision_id":null})" },
        { ops::Upload { node_a, parent }, R"({"type":"upload","node":)" + a_json + R"(,"base_revision_id":")" + p_id + "\"}" },
        { ops::Download { node_a }, R"({"type":"download","node":)" + a_json + "}" },
        { ops::MoveRemote { a, parent, "b", -2 }, R"({"type":"move_remote","id":")" + a_id + R"(","parent_id":")" + p_id + R"(","name":"b","if_version":-2})" },
        { ops::MoveRemote { a, std::nullopt, "b", 2 }, R"({"type":"move_remote","id":")" + a_id + R"(","parent_id":null,"name":"b","if_version":2})" },
        { ops::MoveLocal { a, std::nullopt, "b" }, R"({"type":"move_local","id":")" + a_id + R"(","parent_id":null,"name":"b"})" },
        { ops::DeleteRemote { a, 3 }, R"({"type":"delete_remote","id":")" + a_id + R"(","if_version":3})" },
        { ops::DeleteLocal { a }, R"({"type":"delete_local","id":")" + a_id + "\"}" },
        { ops::ConflictCopy { node_b, node_a, "a (conflicted copy, pc, 2024-03-01).txt" },
            R"({"type":"conflict_copy","remote":)" + b_json + R"(,"local":)" + a_json + R"(,"conflict_name":"a (conflicted copy, pc, 2024-03-01).txt"})" },
        { ops::MarkSynced { node_a }, R"({"type":"mark_synced","node":)" + a_json + "}" },
        { ops::ForgetSynced { a }, R"({"type":"forget_synced","id":")" + a_id + "\"}" },
        { ops::RestoreRemote { node_a }, R"({"type":"restore_remote","node":)" + a_json + "}" },
        { ops::Adopt { node_a, node_b }, R"({"type":"adopt","local":)" + a_json + R"(,"remote":)" + b_json + "}" },
        { ops::ConflictRename { a, "x", node_b.id, ConflictReason::Name },
            R"({"type":"conflict_rename","id":")" + a_id + R"(","name":"x","conflict_of":"00000000-0000-7000-8000-00000000000b","reason":"name"})" },
        { ops::Evict { a }, R"({"type":"evict","id":")" + a_id + "\"}" },
    };
}

}

TEST(Op, GoldenTextOfEveryVariantAndRoundTrip)
{
    std::set<size_t> seen;
    for (auto const& golden : goldens()) {
        // Rows of the same variant collapse into one index here, so the set counts variants and
        // not rows.
        seen.insert(golden.op.index());
        EXPECT_EQ(serialize_op(golden.op), golden.text);
        auto back = parse_op_json(golden.text);
        // Must stop the test on failure, because the lines below dereference the result.
        ASSERT_TRUE(back) << golden.text << ": " << back.error().to_string();
        EXPECT_EQ(*back, golden.op);
        EXPECT_EQ(serialize_op(*back), golden.text);
    }
    // A variant added to Op without a row in the table makes the set smaller than the variant
    // count and fails here.
    EXPECT_EQ(seen.size(), op_variant_count);
}

TEST(Op, ReadsKeysInAnyOrderAndOtherUuidForms)
{
    auto a = node_a.id;
    auto op = parse_op_json(R"({"name":"b","extra":[[1],{"x":null}],"id":"00000000000070008000000000000000A","type":"move_local"})");
    EXPECT_FALSE(op); // 33 digits
    // With 32 digits, no hyphens and an upper-case A, the id is accepted. The same text shows that
    // "type" may come last, that an unknown key is skipped along with its nested value, that
    // trailing whitespace is allowed, and that a missing parent_id reads as absent.
    op = parse_op_json(R"({"name":"b","extra":[[1],{"x":null}],"id":"0000000000007000800000000000000A","type":"move_local"} )"
                       "\n");
    ASSERT_TRUE(op) << op.error().to_string();
    EXPECT_EQ(*op, Op(ops::MoveLocal { a, std::nullopt, "b" }));
    // Braces and upper case are accepted on input, but the id is written back in the plain
    // lower-case hyphenated form.
    op = parse_op_json(R"({"if_version":3,"id":"{00000000-0000-7000-8000-00000000000A}","type":"delete_remote"})");
    ASSERT_TRUE(op);
    EXPECT_EQ(serialize_op(*op), R"({"type":"delete_remote","id":")" + a_id + R"(","if_version":3})");
}

TEST(Op, RefusedTexts)
{
    std::string const del = R"("id":")" + a_id + "\"";
    // Several entries differ from a valid op in one respect only: the case of the tag or reason, a
    // repeated key, a missing id, a null node, or text after the closing brace. The if_version
    // entries refuse a fraction, a string, and 9223372036854775808, which is one more than int64_t
    // can hold.
    std::string refused[] = {
        "null",
        "{}",
        "[]",
        "\"upload\"",
        R"({"type":"Upload","node":)" + a_json + "}",
        R"({"type":7,"id":")" + a_id + "\"}",
        R"({"type":"evict","type":"evict",)" + del + "}",
        R"({"type":"delete_local",)" + del + "," + del + "}",
        R"({"type":"evict"})",
        R"({"type":"delete_remote",)" + del + R"(,"if_version":3.0})",
        R"({"type":"delete_remote",)" + del + R"(,"if_version":"3"})",
        R"({"type":"delete_remote",)" + del + R"(,"if_version":9223372036854775808})",
        R"({"type":"download","node":null})",
        R"({"type":"conflict_rename",)" + del + R"(,"name":"x","conflict_of":")" + a_id + R"(","reason":"Edit"})",
        R"({"type":"evict",)" + del + "} x",
    };
    for (auto const& text : refused) {
        auto result = parse_op_json(text);
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Serialization)) << text;
    }
    // The message for an unknown tag lists the accepted ones in variant order, so reordering the
    // first three variants would break this check.
    auto unknown = parse_op_json(R"({"type":"Upload"})");
    EXPECT_NE(unknown.error().message().find("`create_remote`, `create_local`, `upload`"), std::string::npos);
}

TEST(Op, NodeIdsAndKeys)
{
    auto remote = node_b;
    auto local = node_a;
    // The two node fields have the same type but opposite order in ConflictCopy and Adopt, so
    // swapping them would still compile; the differing ids catch it.
    EXPECT_EQ(op_node_id(ops::ConflictCopy { remote, local, "c" }), remote.id);
    EXPECT_EQ(op_node_id(ops::Adopt { local, remote }), local.id);
    EXPECT_EQ(op_key(ops::Upload { node_a, std::nullopt }), "upload:" + a_id);
    // Keys ignore the base revision while operator== compares it, as the last check of this test
    // shows. Equal keys therefore do not mean equal ops.
    EXPECT_EQ(op_key(ops::Upload { node_a, std::nullopt }), op_key(ops::Upload { node_a, node_b.id }));
    EXPECT_NE(op_key(ops::MoveRemote { node_a.id, std::nullopt, "x", 1 }), op_key(ops::MoveLocal { node_a.id, std::nullopt, "x" }));
    EXPECT_EQ(op_key(ops::ConflictRename { node_a.id, "n", node_b.id, ConflictReason::Edit }), "conflict_rename:" + a_id);
    EXPECT_NE(Op(ops::Upload { node_a, std::nullopt }), Op(ops::Upload { node_a, node_b.id }));
}

TEST(OpState, Texts)
{
    for (auto state : { OpState::Pending, OpState::InFlight, OpState::Unresolved })
        EXPECT_EQ(parse_op_state(op_state_text(state)).value(), state);
    EXPECT_EQ(op_state_text(OpState::InFlight), "in_flight");
    // Matching is exact: neither a hyphen in place of the underscore nor a capital letter is
    // tolerated, and the refused text is repeated in the error.
    EXPECT_EQ(parse_op_state("in-flight").error().to_string(), "invalid value: op state in-flight");
    EXPECT_EQ(parse_op_state("Pending").error().to_string(), "invalid value: op state Pending");
}

}
