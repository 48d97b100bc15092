/*
 * Checks the per-node planner and the naming of conflict copies against fixed inputs. Small
 * helpers derive variants of two sample nodes, a table feeds them to plan_node as base, local and
 * remote, and one loop compares the ops. The later tests check the length, character and date
 * rules of the names that appear in the table's conflict copies.
 */
#include "core/planner/plan_node.h"

#include <gtest/gtest.h>

#include "core/planner/conflict_name.h"
#include "tests/support/test_trees.h"

namespace drive {

namespace {

using namespace test_trees;

// A fixed date keeps the expected names independent of the day the tests run.
ConflictNameContext const laptop { "Laptop", "2024-03-05" };

NodeState renamed(NodeState node, std::string name)
{
    node.name = std::move(name);
    return node;
}

NodeState moved(NodeState node, int parent)
{
    node.parent_id = id(parent);
    return node;
}

// Changes neither place nor content, so plan_node can notice it only through its comparison of
// whole records.
NodeState with_version(NodeState node, int64_t version)
{
    node.version = version;
    return node;
}

// Hash and revision change together while the version stays. The same number on both sides gives
// equal content: edited(f, 2) has hash(2) and revision id(1002), and facing edited(f_local, 2) it
// is no conflict.
NodeState edited(NodeState node, int content)
{
    node.content_hash = hash(content);
    node.revision_id = id(1000 + content);
    return node;
}

// An empty optional stands for an absent record, and `expected` lists the ops in the order they
// must come out.
struct Case {
    char const* what;
    std::optional<NodeState> base;
    std::optional<NodeState> local;
    std::optional<NodeState> remote;
    std::vector<Op> expected;
};

NodeState const f = file(5, 1, "report.pdf", 1, 3);
NodeState const folder = dir(6, 1, "docs", 3);

}

TEST(PlanNode, WorkedExamples)
{
    // The first case expects no ops, so on_disk has to keep the place, kind and hash of f.
    NodeState const f_local = on_disk(f);
    // Most rows change one aspect of f; the later ones combine a move with an edit. In the row
    // with a remote move and conflicting edits, the parent goes from 1 to 4 on the server, which
    // gives MoveLocal, and then hashes 2 and 3 both differ from the base and from each other,
    // which gives ConflictCopy.
    Case const cases[] = {
        { "all three identical", f, f_local, f, {} },
        { "only the remote version differs", f, f_local, with_version(f, 9), { ops::MarkSynced { with_version(f, 9) } } },
        { "only the remote revision differs", f, f_local, [] { auto r = f; r.revision_id = id(77); return r; }(),
            { ops::MarkSynced { [] { auto r = f; r.revision_id = id(77); return r; }() } } },
        { "only the local version and revision differ", f, with_version(f_local, 5), f, {} },
        { "no base, identical", std::nullopt, f_local, f, { ops::MarkSynced { f } } },
        { "no base, other names", std::nullopt, renamed(f_local, "x.pdf"), f,
            { ops::MoveLocal { f.id, f.parent_id, f.name }, ops::MarkSynced { f } } },
        { "no base, two files with other hashes", std::nullopt, edited(f_local, 2), f,
            { ops::ConflictCopy { f, edited(f_local, 2), "report (conflicted copy, Laptop, 2024-03-05).pdf" } } },
        { "no base, two folders with other hashes", std::nullopt, [] { auto l = on_disk(folder); l.content_hash = hash(4); return l; }(),
            moved(folder, 2), { ops::MoveLocal { folder.id, id(2), folder.name }, ops::MarkSynced { moved(folder, 2) } } },
        { "local rename", f, renamed(f_local, "new.pdf"), f, { ops::MoveRemote { f.id, f.parent_id, "new.pdf", f.version } } },
        { "both moved to different folders: the server's place wins", f, moved(f_local, 2), moved(f, 3),
            { ops::MoveLocal { f.id, id(3), f.name } } },
        { "both moved to the same place", f, moved(f_local, 2), with_version(moved(f, 2), 4),
            { ops::MarkSynced { with_version(moved(f, 2), 4) } } },
        { "local edit", f, edited(f_local, 2), f, { ops::Upload { edited(f_local, 2), f.revision_id } } },
        { "local edit while the server has another revision of the same content", f, edited(f_local, 2),
            [] { auto r = f; r.revision_id = id(55); return r; }(), { ops::Upload { edited(f_local, 2), f.revision_id } } },
        { "remote edit", f, f_local, edited(f, 3), { ops::Download { edited(f, 3) } } },
        { "both edited alike", f, edited(f_local, 2), edited(f, 2), { ops::MarkSynced { edited(f, 2) } } },
        { "both edited differently", f, edited(f_local, 2), edited(f, 3),
            { ops::ConflictCopy { edited(f, 3), edited(f_local, 2), "report (conflicted copy, Laptop, 2024-03-05).pdf" } } },
        { "local rename and remote edit", f, renamed(f_local, "n.pdf"), edited(f, 3),
            { ops::MoveRemote { f.id, f.parent_id, "n.pdf", f.version }, ops::Download { edited(f, 3) } } },
        { "remote move and conflicting edits", f, edited(f_local, 2), moved(edited(f, 3), 4),
            { ops::MoveLocal { f.id, id(4), f.name },
                ops::ConflictCopy { moved(edited(f, 3), 4), edited(f_local, 2), "report (conflicted copy, Laptop, 2024-03-05).pdf" } } },
        { "a folder that became a file on the server", folder, on_disk(folder),
            [] { auto r = folder; r.kind = NodeKind::File; r.content_hash = hash(8); return r; }(),
            { ops::Download { [] { auto r = folder; r.kind = NodeKind::File; r.content_hash = hash(8); return r; }() } } },
        { "base alone", f, std::nullopt, std::nullopt, { ops::ForgetSynced { f.id } } },
    };
    for (auto const& c : cases) {
        // Takes a reference because the returned pointer leads into the optional itself: it stays
        // valid as long as the entry in `cases` does, whereas a copied parameter would leave it
        // dangling.
        auto ptr = [](std::optional<NodeState> const& node) { return node ? &*node : nullptr; };
        // Vector equality also checks the order and number of ops, and `what` names the failing
        // row.
        EXPECT_EQ(plan_node(laptop, ptr(c.base), ptr(c.local), ptr(c.remote)), c.expected) << c.what;
    }
}

TEST(PlanNode, DropMoveLocalOps)
{
    // The moves stand at both ends, so the first and last elements must go while the one between
    // them stays.
    std::vector<Op> ops { ops::MoveLocal { id(1), id(0), "a" }, ops::Download { f }, ops::MoveLocal { id(2), id(0), "b" } };
    EXPECT_EQ(drop_move_local_ops(ops), std::vector<Op> { ops::Download { f } });
    EXPECT_TRUE(drop_move_local_ops({}).empty());
}

TEST(ConflictName, InsertsTheSuffixBeforeTheLastExtension)
{
    // Only the last dot starts an extension, and a dot at the very start does not: ".bashrc" is
    // all stem, while ".config.json" splits before ".json". A trailing dot counts as an extension
    // of its own and stays at the end.
    std::pair<char const*, char const*> const cases[] = {
        { "report.pdf", "report (conflicted copy, Laptop, 2024-03-05).pdf" },
        { "archive.tar.gz", "archive.tar (conflicted copy, Laptop, 2024-03-05).gz" },
        { "notes", "notes (conflicted copy, Laptop, 2024-03-05)" },
        { ".bashrc", ".bashrc (conflicted copy, Laptop, 2024-03-05)" },
        { ".config.json", ".config (conflicted copy, Laptop, 2024-03-05).json" },
        { "file.", "file (conflicted copy, Laptop, 2024-03-05)." },
    };
    for (auto const& [name, expected] : cases)
        EXPECT_EQ(conflict_name(name, laptop), expected) << name;
}

TEST(ConflictName, DeviceNameCannotSplitOrBreakTheName)
{
    // The slash, backslash and colon each become an underscore, and so do the star, newline and
    // delete character, which make up the final three.
    ConflictNameContext const odd { "my/pc\\x:y*\n\x7f", "2024-03-05" };
    EXPECT_EQ(conflict_name("a.txt", odd), "a (conflicted copy, my_pc_x_y___, 2024-03-05).txt");

    // The device name alone is longer than the 255 bytes allowed, so it has to be shortened while
    // the date and extension survive.
    ConflictNameContext const long_device { std::string(300, 'd'), "2024-03-05" };
    std::string result = conflict_name("a.txt", long_device);
    EXPECT_LE(result.size(), 255u);
    EXPECT_TRUE(result.ends_with(", 2024-03-05).txt"));
}

TEST(ConflictName, StaysWithin255BytesWithoutSplittingCharacters)
{
    // 120 two-byte characters: the stem is cut on a character boundary.
    std::string stem;
    for (int i = 0; i < 120; ++i)
        stem += "\xc3\xa9";
    // The suffix takes 38 bytes and ".txt" takes 4, leaving 213 for a stem of 240. An odd cut
    // would split a character, so at most 212 bytes, or 106 characters, can stay.
    std::string result = conflict_name(stem + ".txt", laptop);
    EXPECT_LE(result.size(), 255u);
    EXPECT_TRUE(result.ends_with(" (conflicted copy, Laptop, 2024-03-05).txt"));
    std::string kept = result.substr(0, result.find(" (conflicted"));
    // Each character has two bytes, so an odd length would mean that half of one was left behind.
    EXPECT_EQ(kept.size() % 2, 0u);

    // An "extension" too long to keep is cut with the rest.
    std::string long_extension = "a." + std::string(240, 'e');
    // The name has 242 bytes and the suffix 38, together 280. All of it is single-byte text, so
    // the cut can fall anywhere and the result fills the limit exactly: 217 bytes of the name,
    // then the suffix.
    result = conflict_name(long_extension, laptop);
    EXPECT_EQ(result.size(), 255u);
    EXPECT_TRUE(result.ends_with(" (conflicted copy, Laptop, 2024-03-05)"));
}

TEST(ConflictNameContext, UtcDateOfTheGivenInstant)
{
    // The instant is in milliseconds. A negative one gives the epoch's own day, not the day before
    // it.
    EXPECT_EQ(conflict_name_context_at("PC", -5).date, "1970-01-01");
    EXPECT_EQ(conflict_name_context_at("PC", 0).date, "1970-01-01");
    // 2023-12-31 23:59 and one minute later.
    int64_t const last_minute = (19722LL * 86'400 + 23 * 3600 + 59 * 60) * 1000;
    EXPECT_EQ(conflict_name_context_at("PC", last_minute).date, "2023-12-31");
    EXPECT_EQ(conflict_name_context_at("PC", last_minute + 60'000).date, "2024-01-01");
    // This instant is exactly midnight UTC, so a conversion to local time west of UTC would give
    // the previous day.
    EXPECT_EQ(conflict_name_context_at("PC", 1709596800000).date, "2024-03-05");
    EXPECT_EQ(conflict_name_context_at("PC", 0).device_name, "PC");
    // Only the length is checked here, as no instant is passed in to compare the date with.
    EXPECT_EQ(conflict_name_context("PC").date.size(), 10u);
}

}
