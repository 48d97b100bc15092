/*
 * Writes rows through commits, intents or raw SQL, loads them back with Store::load() and compares
 * the snapshot with what was written. Store::set_side_load_rows() chooses the path a load takes:
 * at 0 each tree is read on a side connection, at the largest int64 the handle reads all three
 * itself, and both paths must give the same trees and the same errors. Commits carry the
 * generation the store is at, so helpers and tests load it before they apply. Raw SQL leaves the
 * generation as it is, and puts in values that the typed changes could not express.
 */
#include "core/store/snapshot.h"

#include <atomic>
#include <limits>
#include <thread>

#include "core/store/store.h"
#include "tests/support/store_test_support.h"

namespace drive {
namespace {

using testing::StoreFixture;

class SnapshotTest : public StoreFixture {
protected:
    // next_attempt_at is one more than created_at, so comparing whole ops would show the two
    // columns if they were swapped. The remaining fields keep their defaults until a test sets
    // them.
    static PendingOp pending(int n, Op op, int64_t created_at)
    {
        PendingOp entry;
        entry.id = id(n);
        entry.op = std::move(op);
        entry.created_at = created_at;
        entry.next_attempt_at = created_at + 1;
        return entry;
    }
    // Takes the generation from a load without trees just before applying, so it suits tests where
    // no other handle commits in between. A failed ASSERT_TRUE leaves this helper alone; the
    // calling test goes on.
    static void commit(Store& store, std::vector<StoreChange> list)
    {
        StoreCommit commit;
        commit.generation = store.load(false).value().generation;
        commit.changes = std::move(list);
        auto result = store.apply(std::move(commit));
        ASSERT_TRUE(result) << result.error().to_string();
    }
};

TEST_F(SnapshotTest, ANewStoreLoadsEmpty)
{
    auto store = open_store();
    auto snapshot = store.load(true).value();
    EXPECT_EQ(snapshot.generation, 0);
    EXPECT_EQ(snapshot.cursor, 0);
    // Asked for trees, the load gives three empty maps rather than an absent value. The assertion
    // ends the test here, before an absent value could be dereferenced.
    ASSERT_TRUE(snapshot.trees);
    for (auto const& tree : *snapshot.trees)
        EXPECT_TRUE(tree.empty());
    ASSERT_TRUE(snapshot.index);
    EXPECT_TRUE(snapshot.index->empty());
    EXPECT_TRUE(snapshot.pending_ops.empty() && snapshot.pins.empty() && snapshot.imports.empty());
    EXPECT_TRUE(snapshot.discards.empty() && snapshot.held_nodes.empty());

    // Absent means "not loaded", which callers can tell from "loaded and empty" above.
    auto without_trees = store.load(false).value();
    EXPECT_FALSE(without_trees.trees);
    EXPECT_FALSE(without_trees.index);
}

// One commit and four intents fill the tables a snapshot is read from, then one load must give it
// all back, in the promised order.
TEST_F(SnapshotTest, LoadsWhatWasWritten)
{
    auto store = open_store();
    auto file = node(2, id(1), "report.txt", NodeKind::File, 9);
    file.content_hash = blake3_of(std::string_view("content"));
    file.revision_id = id(77);
    auto folder = node(1, root(), "Documents");
    LocalIndexEntry entry { "Documents/report.txt", id(2), NodeKind::File, 7, 123456789, 42, file.content_hash, id(5), "edit" };
    // Two ops with one creation time come in the order of their ids.
    auto later = pending(30, ops::Download { file }, 100);
    later.state = OpState::Unresolved;
    // The largest value 32 bits hold; one more, 4294967296, is refused in
    // ABadStoredValueFailsTheWholeLoad.
    later.attempts = 4294967295u;
    later.last_error = "http 500 internal";
    later.claimed_at = 99;
    later.needs_replan = true;
    // Ordered by created_at, then id, the queue is 31 (at 50), 32 (at 50), 30 (at 100). The lowest
    // id comes last and the ops are put in the reverse of this order, so neither id order nor
    // insertion order alone would pass.
    auto first = pending(31, ops::Adopt { file, folder }, 50);
    auto second = pending(32, ops::DeleteLocal { id(9) }, 50);

    std::vector<StoreChange> list;
    // The file goes in before its parent folder, and the local tree gets the file without that
    // folder at all: a load returns the rows as they are and does not check that parents exist.
    list.push_back(changes::PutNode { Tree::Remote, file });
    list.push_back(changes::PutNode { Tree::Remote, folder });
    list.push_back(changes::PutNode { Tree::Local, file });
    list.push_back(changes::PutNode { Tree::Synced, folder });
    list.push_back(changes::PutIndexEntry { std::make_unique<LocalIndexEntry>(entry) });
    list.push_back(changes::PutPendingOp { std::make_unique<PendingOp>(later) });
    list.push_back(changes::PutPendingOp { std::make_unique<PendingOp>(second) });
    list.push_back(changes::PutPendingOp { std::make_unique<PendingOp>(first) });
    list.push_back(changes::PutPin { id(1), PinKind::Cached, 5, 6 });
    list.push_back(changes::SetCursor { 4711 });
    commit(store, std::move(list));

    // keep and replaces both differ from their defaults, so a column that was not read would show
    // in the comparison.
    Import import { id(40), id(1), "photos", "/home/u/photos", 8, { "a", "a/b" }, false, true };
    ASSERT_TRUE(store.apply_intent(intents::AddImport { import }, 0));
    // Node 8 is discarded at 20 and node 7 at 30, so the expected list { 8, 7 } follows the time
    // and not the id.
    ASSERT_TRUE(store.apply_intent(intents::DiscardNode { id(8) }, 20));
    ASSERT_TRUE(store.apply_intent(intents::DiscardNode { id(7) }, 30));
    ASSERT_TRUE(store.apply_intent(intents::HoldNode { id(6) }, 30));

    auto snapshot = store.load(true).value();
    // The commit raised the generation from 0 to 1; the four intents after it left it there.
    EXPECT_EQ(snapshot.generation, 1);
    EXPECT_EQ(snapshot.cursor, 4711);
    auto const& trees = *snapshot.trees;
    EXPECT_EQ(trees[size_t(Tree::Remote)], (NodeMap { { id(1), folder }, { id(2), file } }));
    EXPECT_EQ(trees[size_t(Tree::Local)], (NodeMap { { id(2), file } }));
    EXPECT_EQ(trees[size_t(Tree::Synced)], (NodeMap { { id(1), folder } }));
    // Trees read on side connections are the same.
    store.set_side_load_rows(0);
    EXPECT_EQ(store.load(true).value().trees, snapshot.trees);
    EXPECT_EQ(*snapshot.index, (LocalIndex { { entry.path, entry } }));
    ASSERT_EQ(snapshot.pending_ops.size(), 3u);
    EXPECT_EQ(snapshot.pending_ops[0], first);
    EXPECT_EQ(snapshot.pending_ops[1], second);
    EXPECT_EQ(snapshot.pending_ops[2], later);
    EXPECT_EQ(snapshot.pins, (PinMap { { id(1), Pin { id(1), PinKind::Cached, 5, 6 } } }));
    EXPECT_EQ(snapshot.imports, std::vector<Import> { import });
    EXPECT_EQ(snapshot.discards, (std::vector<Uuid> { id(8), id(7) }));
    EXPECT_EQ(snapshot.held_nodes, std::set<Uuid> { id(6) });

    // The adopt op is stored under its local node.
    EXPECT_EQ(query_text("SELECT node_id || ' ' || dedupe_key || ' ' || kind FROM pending_ops WHERE id = '" + id(31).to_string() + "'"),
        id(2).to_string() + " adopt:" + id(2).to_string() + " adopt");
}

// Each case spoils one stored value in a fresh store, and the load must report it instead of
// skipping the row. A tree that fails on its side connection is read again on the handle's own,
// whose error is the one returned, so both settings expect the same kind and message.
TEST_F(SnapshotTest, ABadStoredValueFailsTheWholeLoad)
{
    struct Case {
        char const* what;
        std::string sql;
        // True when the bad value lies in a tree or in the local index, which a load without trees
        // does not read and so survives.
        bool needs_trees;
        CoreError::Kind kind;
        std::string message; // empty: not checked
    };
    // Stops inside the quoted payload. Each case closes the quote itself, so it can first append
    // to the payload, as the "x" does, and then gives state, attempts, next_attempt_at and
    // created_at.
    std::string const op_row = "INSERT INTO pending_ops (id, dedupe_key, kind, node_id, payload, state, attempts, next_attempt_at, created_at) VALUES ('"
        + id(1).to_string() + "', 'k', 'evict', 'n', '{\"type\":\"evict\",\"id\":\"" + id(2).to_string() + "\"}";
    std::vector<Case> cases = {
        { "node kind in another case", "INSERT INTO local_nodes VALUES ('" + id(1).to_string() + "', NULL, 'n', 'Folder', NULL, NULL, 1)", true, CoreError::Kind::InvalidValue, "node kind Folder" },
        { "node id", "INSERT INTO remote_nodes VALUES ('xyz', NULL, 'n', 'folder', NULL, NULL, 1)", true, CoreError::Kind::InvalidId, "xyz" },
        { "upper-case hash", "INSERT INTO synced_nodes VALUES ('" + id(1).to_string() + "', NULL, 'n', 'file', '" + std::string(64, 'A') + "', NULL, 1)", true, CoreError::Kind::InvalidHash, std::string(64, 'A') },
        { "version stored as text", "INSERT INTO remote_nodes VALUES ('" + id(1).to_string() + "', NULL, 'n', 'file', NULL, NULL, 'abc')", true, CoreError::Kind::Database, "" },
        { "index entry kind", "INSERT INTO local_index VALUES ('p', '" + id(1).to_string() + "', 'dir', 1, 1, NULL, NULL, NULL, NULL)", true, CoreError::Kind::InvalidValue, "node kind dir" },
        { "op payload with trailing garbage", op_row + "x', 'pending', 0, 0, 0)", false, CoreError::Kind::Serialization, "" },
        { "negative attempts", op_row + "', 'pending', -1, 0, 0)", false, CoreError::Kind::Database, "" },
        { "attempts past 32 bits", op_row + "', 'pending', 4294967296, 0, 0)", false, CoreError::Kind::Database, "" },
        { "import folders not an array", "INSERT INTO imports VALUES ('" + id(1).to_string() + "', '" + id(2).to_string() + "', 'n', 's', 1, '{}', 1, 0)", false, CoreError::Kind::Serialization, "" },
        { "import folder not a text", "INSERT INTO imports VALUES ('" + id(1).to_string() + "', '" + id(2).to_string() + "', 'n', 's', 1, '[\"a\", 1]', 1, 0)", false, CoreError::Kind::Serialization, "" },
        { "discard id", "INSERT INTO discards VALUES ('nope', 1)", false, CoreError::Kind::InvalidId, "nope" },
        { "pin id", "INSERT INTO pins VALUES ('nope', 'cached', 1, 1)", false, CoreError::Kind::InvalidId, "nope" },
        { "no identity row", "DELETE FROM store_identity", false, CoreError::Kind::Database, "" },
    };
    // Trees read on this handle's connection, and on side connections.
    for (int64_t side_load_rows : { std::numeric_limits<int64_t>::max(), int64_t(0) })
    for (auto const& [what, sql, needs_trees, kind, message] : cases) {
        SCOPED_TRACE(what + std::string(side_load_rows == 0 ? " (side connections)" : ""));
        // The store of the previous round is already destroyed here, so no open handle loses its
        // files, and no bad row carries over into the next case.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        auto store = open_store();
        store.set_side_load_rows(side_load_rows);
        execute(sql);
        auto loaded = store.load(true);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), kind) << loaded.error().to_string();
        if (!message.empty()) {
            EXPECT_EQ(loaded.error().message(), message);
        }
        EXPECT_EQ(store.load(false).has_value(), needs_trees);
        // The failed load left no transaction or read behind: this handle can still write.
        if (what != std::string("no identity row")) {
            // Generation 0 still holds, since neither the raw SQL nor the failed load raised it.
            // The case without an identity row is left out because the generation is stored in
            // that row.
            EXPECT_TRUE(store.apply(StoreCommit { {}, 0 }));
        }
        // A read stopped by a bad row outside a transaction must not keep the handle on an old
        // snapshot: a commit of another connection is seen right after.
        if (needs_trees) {
            // The && stops at the first read that fails, so the statement that met the bad row is
            // the last one run. SQLite keeps a read transaction open for a statement left unreset,
            // which is why the readers hold a ResetGuard that also acts on the error return.
            EXPECT_FALSE(store.load_tree(Tree::Remote) && store.load_tree(Tree::Local) && store.load_tree(Tree::Synced) && store.load_index());
            execute("INSERT INTO imports (id, parent_id, name, source, created_at) VALUES ('i', 'p', 'n', 's', 1)");
            EXPECT_TRUE(store.has_unsynced_work().value());
        }
    }
}

// Large trees reach the loading thread in parts while their rows are still being read. Trees of
// several thousand rows, of one row more than a round number and of a round number, with every
// optional value present in some rows and absent in others, names both short and long, and ids
// in an order unlike the rows': read on side connections, they equal what the handle's own
// connection reads. A bad value in the last row fails the load after much of the tree was
// handed over, and leaves the handle usable.
TEST_F(SnapshotTest, LargeTreesReadOnSideConnectionsEqualThoseReadOnTheHandles)
{
    // Makes rows 1 to count, each choice hanging on a different divisor so that the optional
    // values mix. Row 21 has no parent, the short name "n21", no hash and a revision; row 35 has
    // no parent, a long name, is a folder and lacks both. The multiplier scatters the ids: row 1
    // starts with 2654435761 and row 2 with 1013904226, so row 2 sorts first. The ids stay unique,
    // as they also end in i.
    auto rows = [](char const* table, int count) {
        return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ")"
            " INSERT INTO " + table + " SELECT printf('%08x-0000-4000-8000-%012x', i * 2654435761 % 4294967296, i),"
            " CASE WHEN i % 7 = 0 THEN NULL ELSE printf('00000000-0000-4000-8000-%012x', i / 10) END,"
            " CASE WHEN i % 3 = 0 THEN 'n' || i ELSE 'a rather long name, number ' || i || '.txt' END,"
            " CASE WHEN i % 5 = 0 THEN 'folder' ELSE 'file' END,"
            " CASE WHEN i % 2 = 0 THEN printf('%064x', i) ELSE NULL END,"
            " CASE WHEN i % 4 = 1 THEN printf('%08x-0000-4000-9000-%012x', i, i) ELSE NULL END, i FROM n;";
    };
    auto store = open_store();
    // In batches of 1024 rows, 12289 is twelve full batches and a single row, 8192 is exactly
    // eight, and 1 is a lone partial batch. A tree has three batches, so the larger two need
    // theirs given back and filled again.
    execute(rows("remote_nodes", 12289) + rows("local_nodes", 8192) + rows("synced_nodes", 1));

    // At this value load() skips the row bounds and starts no thread, which gives the reference
    // the side reads are held against.
    store.set_side_load_rows(std::numeric_limits<int64_t>::max());
    auto expected = store.load(true).value();
    EXPECT_EQ((*expected.trees)[size_t(Tree::Remote)].size(), 12289u);
    EXPECT_EQ((*expected.trees)[size_t(Tree::Local)].size(), 8192u);
    EXPECT_EQ((*expected.trees)[size_t(Tree::Synced)].size(), 1u);
    store.set_side_load_rows(0);
    EXPECT_EQ(store.load(true).value().trees, expected.trees);

    execute("INSERT INTO remote_nodes VALUES ('not an id', NULL, 'n', 'file', NULL, NULL, 1)");
    auto loaded = store.load(true);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), CoreError::Kind::InvalidId);
    EXPECT_EQ(loaded.error().message(), "not an id");
    // The inserted rows did not raise the generation, so the one from the first load is still
    // current; the commit raises it by one even though it changes nothing.
    EXPECT_TRUE(store.apply(StoreCommit { {}, expected.generation }));
    EXPECT_EQ(store.load(false).value().generation, expected.generation + 1);
}

// The trees are read on connections of their own. A commit of another handle that lands while a
// load runs must show in all of the load or in none of it: every node written by the commit
// that produced generation g carries version g.
TEST_F(SnapshotTest, TreesLoadedWhileAnotherHandleCommitsMatchTheirGeneration)
{
    constexpr int nodes_per_tree = 200;
    constexpr int loads = 100;
    auto store = open_store();
    store.set_side_load_rows(0);
    std::atomic<bool> done = false;
    std::atomic<int> commits = 0;
    std::thread writer([&] {
        auto other = open_store();
        while (!done) {
            // No other handle commits, so the generation cannot move between this load and the
            // apply, and each commit is expected to succeed.
            auto generation = other.load(false).value().generation;
            StoreCommit commit { {}, generation };
            // With the store at generation 4, all 600 nodes are written with version 5, the
            // generation this commit produces. The same ids are put each time, so a tree stays at
            // 200 nodes.
            for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced }) {
                for (int n = 1; n <= nodes_per_tree; ++n)
                    commit.changes.push_back(changes::PutNode { tree, node(n, root(), "n", NodeKind::Folder, generation + 1) });
            }
            auto applied = other.apply(std::move(commit));
            EXPECT_TRUE(applied) << applied.error().to_string();
            ++commits;
        }
    });
    // Until the first commit the trees are empty and the size check below would fail.
    while (commits == 0)
        std::this_thread::yield();
    int mixed = 0;
    for (int i = 0; i < loads; ++i) {
        // A commit landing before a side connection reads the generation makes that side read
        // fail. The tree is then read in the handle's own transaction, which still sees the older
        // state, so the load succeeds all the same.
        auto snapshot = store.load(true);
        if (!snapshot) {
            ADD_FAILURE() << snapshot.error().to_string();
            // Leaves the loop and not the test: the writer must still be told to stop and be
            // joined, as destroying a joinable std::thread ends the process.
            break;
        }
        for (auto const& tree : *snapshot->trees) {
            EXPECT_EQ(tree.size(), size_t(nodes_per_tree));
            for (auto const& [id, node] : tree)
                mixed += node.version != snapshot->generation;
        }
    }
    // Must come before join(), since the writer loops until it sees this.
    done = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

TEST_F(SnapshotTest, OnlyTheStoresOwnCursorCounts)
{
    auto store = open_store();
    // A row of another namespace leaves the cursor at 0, the value for one never set.
    execute("INSERT INTO sync_state VALUES ('" + id(99).to_string() + "', 12)");
    EXPECT_EQ(store.load(false).value().cursor, 0);
    execute("INSERT INTO sync_state VALUES ('" + root().to_string() + "', 13)");
    EXPECT_EQ(store.load(false).value().cursor, 13);
}

// A line feed after the JSON is accepted, whereas the "x" in the bad-value cases is a
// Serialization error.
TEST_F(SnapshotTest, AnOpPayloadMayEndInWhiteSpace)
{
    auto store = open_store();
    execute("INSERT INTO pending_ops (id, dedupe_key, kind, node_id, payload, state, next_attempt_at, created_at) VALUES ('"
        + id(1).to_string() + "', 'k', 'evict', 'n', '{\"type\":\"evict\",\"id\":\"" + id(2).to_string() + "\"}' || char(10), 'pending', 0, 0)");
    auto snapshot = store.load(false).value();
    ASSERT_EQ(snapshot.pending_ops.size(), 1u);
    EXPECT_EQ(snapshot.pending_ops[0].op, Op(ops::Evict { id(2) }));
}

TEST_F(SnapshotTest, PinKindTexts)
{
    for (auto kind : { PinKind::Pinned, PinKind::Cached, PinKind::Excluded })
        EXPECT_EQ(parse_pin_kind(pin_kind_text(kind)).value(), kind);
    // Matching is exact, so a capital letter is enough to be refused, and the error repeats the
    // text as given.
    auto bad = parse_pin_kind("Pinned");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid value: pin kind Pinned");
}

TEST_F(SnapshotTest, ExclusionsCarryNameAndAncestors)
{
    auto store = open_store();
    std::vector<StoreChange> list;
    // The walk up from a node stops on reaching the root without adding it, so the root appears in
    // no path although it is a node of the tree.
    list.push_back(changes::PutNode { Tree::Remote, NodeState { root(), std::nullopt, "", NodeKind::Folder, {}, {}, 1 } });
    list.push_back(changes::PutNode { Tree::Remote, node(1, root(), "A") });
    list.push_back(changes::PutNode { Tree::Remote, node(2, id(1), "B") });
    list.push_back(changes::PutNode { Tree::Remote, node(3, id(2), "C") });
    list.push_back(changes::PutNode { Tree::Remote, node(4, root(), "D") });
    list.push_back(changes::PutNode { Tree::Remote, node(6, id(50), "orphan") }); // parent unknown
    commit(store, std::move(list));
    // Node 5 is not in the remote tree, so it is listed without name or path. The root is excluded
    // too but is left out of the list.
    ASSERT_TRUE(store.apply_intent(intents::SetExcluded { { id(3), id(5), id(4), id(6), root() } }, 1));
    // A pin of another kind gives no entry of its own, yet node 2 still shows up as an ancestor of
    // node 3.
    ASSERT_TRUE(store.apply_intent(intents::PinNode { id(2), PinKind::Pinned }, 1));

    auto exclusions = store.list_pins_with_ancestors().value();
    // Entries come in the order of the pin map, by id, not as they were excluded. For node 3 the
    // walk collects 2, then 1, and is reversed to { 1, 2 }. For node 6 the parent 50 is added
    // before it is looked up, so it stays in the path though the tree lacks it.
    EXPECT_EQ(exclusions, (std::vector<Exclusion> {
                              { id(3), "C", { id(1), id(2) } },
                              { id(4), "D", {} },
                              { id(5), std::nullopt, {} },
                              { id(6), "orphan", { id(50) } },
                          }));
}

}
}
