/*
 * Exercises Store::apply against a real database file. A test builds a StoreCommit, through the
 * fixture's helper or by hand, applies it, then reads the outcome back through the store's load
 * calls or by plain SQL. A commit carries the generation it was planned from, and apply refuses it
 * when the stored generation has moved on. The helper therefore reads the generation afresh for
 * each commit, while the stale cases pass an old one on purpose. Failure tests look at the
 * generation and the rows together, because a refused commit must leave both as they were.
 */
#include "core/store/store_change.h"

#include <limits>

#include "core/store/store.h"
#include "tests/support/store_test_support.h"

namespace drive {
namespace {

using testing::StoreFixture;

class ApplyTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_store.emplace(open_store());
    }
    void TearDown() override
    {
        // The handle is closed before the base fixture cleans up after the test.
        m_store.reset();
        StoreFixture::TearDown();
    }

    // Read by SQL and not from a snapshot, so the tests compare against the number stored in the
    // file.
    int64_t generation() { return query_int("SELECT generation FROM store_identity"); }

    // Puts the listed changes into one commit, in the order given, at the generation stored at
    // this moment, so the commit is not stale whatever ran before it. The changes are pushed one
    // by one because a PutPendingOp holds a unique_ptr and an initializer list would need to copy
    // it.
    template<typename... Changes>
    Result<void> apply(Changes&&... list)
    {
        StoreCommit commit;
        commit.generation = generation();
        (commit.changes.push_back(StoreChange(std::forward<Changes>(list))), ...);
        return m_store->apply(std::move(commit));
    }

    // Takes the op by value and moves that copy to the heap, so a test can pass the same op again
    // later or change its own and put it a second time.
    static changes::PutPendingOp put_op(PendingOp op) { return { std::make_unique<PendingOp>(std::move(op)) }; }
    // Both times are 10 so that a test can tell the first creation time from one that a later
    // write tries to set.
    static PendingOp pending(int n, Op op)
    {
        PendingOp entry;
        entry.id = id(n);
        entry.op = std::move(op);
        entry.created_at = 10;
        entry.next_attempt_at = 10;
        return entry;
    }
    NodeMap tree(Tree tree) { return m_store->load_tree(tree).value(); }
    // The day is counted from the epoch and may be negative: -1 is the day before it.
    Counts day_counts(int64_t day)
    {
        return deserialize_counts(query_text("SELECT counts FROM sync_stats WHERE day = " + std::to_string(day))).value();
    }

    // Optional, so that a test can close the store and open the same file again in the middle.
    std::optional<Store> m_store;
};

TEST_F(ApplyTest, EveryCommitRaisesTheGenerationByOne)
{
    // A new store stands at generation 0. The commit has no changes and still raises the number to
    // 1.
    ASSERT_TRUE(m_store->apply(StoreCommit { {}, 0 }));
    EXPECT_EQ(generation(), 1);
    // Generation 0 is now one behind the stored 1, so the same commit is refused and the number
    // stays.
    auto stale = m_store->apply(StoreCommit { {}, 0 });
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().is(CoreError::Kind::StoreChanged));
    EXPECT_EQ(stale.error().to_string(), "store changed since it was read");
    EXPECT_EQ(generation(), 1);
}

TEST_F(ApplyTest, TheSecondCommitFromOneSnapshotWritesNothing)
{
    // A second handle on the same file. Both snapshots are read before either side writes, so both
    // carry generation 0.
    auto other = open_store();
    auto mine = m_store->load(false).value();
    auto theirs = other.load(false).value();

    StoreCommit first { {}, mine.generation };
    first.changes.push_back(changes::PutNode { Tree::Remote, node(1, root(), "first") });
    first.changes.push_back(changes::SetCursor { 5 });
    ASSERT_TRUE(m_store->apply(std::move(first)));

    // The file is at generation 1 by now and this commit still says 0.
    StoreCommit second { {}, theirs.generation };
    second.changes.push_back(changes::PutNode { Tree::Remote, node(2, root(), "second") });
    second.changes.push_back(changes::SetCursor { 9 });
    // Statistics are added to what is stored, so a commit applied in part would show here as a row
    // for day 0.
    second.changes.push_back(changes::AddStats { 0, Counts { 1, 1, 1, 1, 1 } });
    auto result = other.apply(std::move(second));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "store changed since it was read");

    auto after = other.load(true).value();
    EXPECT_EQ(after.generation, 1);
    EXPECT_EQ(after.cursor, 5);
    // Index 0 is the remote tree, 1 the local one and 2 the synced one.
    EXPECT_EQ((*after.trees)[0], (NodeMap { { id(1), node(1, root(), "first") } }));
    EXPECT_EQ(query_int("SELECT count(*) FROM sync_stats"), 0);
}

TEST_F(ApplyTest, AFailingChangeRollsBackTheWholeCommit)
{
    // The key is made from the kind and the node, here "upload:" and node 5, so ops 1 and 2
    // collide although their own ids differ.
    auto a = pending(1, ops::Upload { node(5, root(), "f", NodeKind::File), std::nullopt });
    auto b = pending(2, ops::Upload { node(5, root(), "f", NodeKind::File), id(9) }); // same key, also pending
    // The fourth of five changes fails. Three have been written by then and one has not been
    // reached, and none of them may remain.
    auto result = apply(changes::PutNode { Tree::Local, node(1, root(), "x") }, changes::SetCursor { 3 }, put_op(a), put_op(b),
        changes::PutNode { Tree::Local, node(2, root(), "y") });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(CoreError::Kind::Database));
    EXPECT_EQ(generation(), 0);
    EXPECT_EQ(query_int("SELECT count(*) FROM local_nodes") + query_int("SELECT count(*) FROM sync_state")
            + query_int("SELECT count(*) FROM pending_ops"),
        0);
    // The handle is usable again at once.
    EXPECT_TRUE(apply(put_op(a)));
}

TEST_F(ApplyTest, AStoredCountsTextThatIsNotCountsFailsTheCommit)
{
    // The stored text has one of the five counters. Time 5 falls on day 0 as well, so the addition
    // has to read this row first and fails there, after the cursor was already set in the same
    // transaction.
    execute("INSERT INTO sync_stats VALUES (0, '{\"uploadBytes\":1}')");
    auto result = apply(changes::SetCursor { 1 }, changes::AddStats { 5, Counts { 1, 0, 0, 0, 0 } });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(CoreError::Kind::Serialization));
    EXPECT_EQ(generation(), 0);
    EXPECT_EQ(query_int("SELECT count(*) FROM sync_state"), 0);
}

TEST_F(ApplyTest, RemoteNodesNeverGoBackInVersion)
{
    // Both trees start at version 7, so that the next commit differs between them only in the tree
    // it writes to.
    ASSERT_TRUE(apply(changes::PutNode { Tree::Remote, node(1, root(), "v7", NodeKind::File, 7) },
        changes::PutNode { Tree::Local, node(1, root(), "v7", NodeKind::File, 7) }));
    // Version 5 is older than the stored 7. The remote tree ignores it without an error and the
    // commit succeeds, while the local tree takes whatever it is given.
    ASSERT_TRUE(apply(changes::PutNode { Tree::Remote, node(1, root(), "v5", NodeKind::File, 5) },
        changes::PutNode { Tree::Local, node(1, root(), "v5", NodeKind::File, 5) }));
    EXPECT_EQ(tree(Tree::Remote).at(id(1)).name, "v7");
    EXPECT_EQ(tree(Tree::Local).at(id(1)).name, "v5");
    // An equal version does replace the stored node: 7 against 7 writes the new name, parent and
    // hash. Only a lower version is ignored.
    auto same_version = node(1, id(3), "again", NodeKind::File, 7);
    same_version.content_hash = blake3_of(std::string_view("x"));
    ASSERT_TRUE(apply(changes::PutNode { Tree::Remote, same_version }));
    EXPECT_EQ(tree(Tree::Remote).at(id(1)), same_version);
}

TEST_F(ApplyTest, DeletesAndClears)
{
    // The remote versions 5, 4 and 3 lie on both sides of the limit 4 used below, with one exactly
    // on it.
    ASSERT_TRUE(apply(changes::PutNode { Tree::Remote, node(1, root(), "a", NodeKind::File, 5) },
        changes::PutNode { Tree::Remote, node(2, root(), "b", NodeKind::File, 4) },
        changes::PutNode { Tree::Remote, node(3, root(), "c", NodeKind::File, 3) },
        changes::PutNode { Tree::Local, node(1, root(), "a") }, changes::PutNode { Tree::Synced, node(1, root(), "a") },
        changes::PutIndexEntry { std::make_unique<LocalIndexEntry>(LocalIndexEntry { "a", id(1) }) },
        changes::PutIndexEntry { std::make_unique<LocalIndexEntry>(LocalIndexEntry { "b", id(2) }) }));
    // These four rows come from intents. The helper reads the generation again for the next
    // commit, so the test holds whether or not an intent raises it.
    ASSERT_TRUE(m_store->apply_intent(intents::AddImport { Import { id(10), root(), "i", "/i", 1 } }, 1));
    ASSERT_TRUE(m_store->apply_intent(intents::DiscardNode { id(11) }, 1));
    ASSERT_TRUE(m_store->apply_intent(intents::HoldNode { id(12) }, 1));
    ASSERT_TRUE(m_store->apply_intent(intents::PinNode { id(13), PinKind::Excluded }, 1));

    ASSERT_TRUE(apply(changes::DeleteNodeUpToVersion { Tree::Remote, id(1), 4 }, // stored 5: stays
        changes::DeleteNodeUpToVersion { Tree::Remote, id(2), 4 },                // stored 4: goes
        changes::DeleteNodeUpToVersion { Tree::Remote, id(3), 4 },                // stored 3: goes
        changes::ClearTree { Tree::Synced }, changes::DeleteIndexEntry { "a" }, changes::DeleteImport { id(10) },
        changes::DeleteDiscard { id(11) }, changes::DeleteHeldNode { id(12) }, changes::DeletePin { id(13) },
        // Not stored: no error.
        changes::DeleteNode { Tree::Local, id(40) }, changes::DeletePendingOp { id(41) }, changes::DeletePin { id(42) },
        changes::DeleteIndexEntry { "none" }));
    auto snapshot = m_store->load(true).value();
    EXPECT_EQ(snapshot.trees->at(0).size(), 1u);
    EXPECT_TRUE(snapshot.trees->at(0).contains(id(1)));
    // Node 1 is also in the remote and synced trees; clearing or deleting there leaves the local
    // copy alone.
    EXPECT_EQ(snapshot.trees->at(1).size(), 1u);
    EXPECT_TRUE(snapshot.trees->at(2).empty());
    // Entry "a" was deleted by its path and "b" remains.
    EXPECT_EQ(snapshot.index->size(), 1u);
    EXPECT_TRUE(snapshot.imports.empty() && snapshot.discards.empty() && snapshot.held_nodes.empty() && snapshot.pins.empty());

    // DeleteNode has no version limit, so it removes the remote node that stayed above at version
    // 5.
    ASSERT_TRUE(apply(changes::ClearIndex {}, changes::DeleteNode { Tree::Remote, id(1) }));
    EXPECT_TRUE(m_store->load_index().value().empty());
    EXPECT_TRUE(tree(Tree::Remote).empty());
    EXPECT_EQ(tree(Tree::Local).size(), 1u);
}

TEST_F(ApplyTest, StatisticsAddUpPerUtcDay)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    // The day is the time in milliseconds divided by 86'400'000 and rounded down. 0 and 86'399'999
    // both give day 0, 86'400'000 gives day 1, and -1 gives day -1, where cutting towards zero
    // would have put it on day 0.
    ASSERT_TRUE(apply(changes::AddStats { 86'399'999, Counts { 1, 2, 3, 4, 5 } }, changes::AddStats { 0, Counts { 10, 20, 30, 40, 50 } },
        changes::AddStats { -1, Counts { 0, 0, 0, 0, 1 } }, changes::AddStats { 86'400'000, Counts { max, 0, 0, 0, 0 } }));
    // Two additions in one commit meet in one row: 1 + 10 = 11 up to 5 + 50 = 55.
    EXPECT_EQ(day_counts(0), (Counts { 11, 22, 33, 44, 55 }));
    EXPECT_EQ(day_counts(-1), (Counts { 0, 0, 0, 0, 1 }));
    // Counters stop at the limit instead of wrapping round to negative numbers.
    ASSERT_TRUE(apply(changes::AddStats { 86'400'000, Counts { 5, 0, 0, 0, -7 } }));
    // The first counter was at the maximum and stays there after adding 5. The last goes from 0 to
    // -7, so a negative sum is stored as it is and not raised to zero.
    EXPECT_EQ(day_counts(1), (Counts { max, 0, 0, 0, -7 }));
}

TEST_F(ApplyTest, AnExistingOpKeepsItsKeyNodeAndCreationTime)
{
    auto op = pending(1, ops::Upload { node(5, root(), "f", NodeKind::File), std::nullopt });
    ASSERT_TRUE(apply(put_op(op)));
    auto changed = op;
    // The op keeps its id but now deletes node 6, so its kind, node and key would all come out
    // differently if they were derived again.
    changed.op = ops::DeleteLocal { id(6) };
    changed.state = OpState::InFlight;
    changed.attempts = 3;
    changed.next_attempt_at = 99;
    changed.last_error = "late";
    changed.created_at = 77;
    changed.claimed_at = 98;
    changed.needs_replan = true;
    ASSERT_TRUE(apply(put_op(changed)));
    // These four columns stay as first written, although the op they belong to is no longer an
    // upload of node 5.
    EXPECT_EQ(query_text("SELECT dedupe_key || ' ' || kind || ' ' || node_id || ' ' || created_at FROM pending_ops"),
        "upload:" + id(5).to_string() + " upload " + id(5).to_string() + " 10");
    auto loaded = m_store->load(false).value().pending_ops.at(0);
    // The creation time is the one field put back before comparing; the others are expected as
    // changed, the new op among them.
    changed.created_at = 10;
    EXPECT_EQ(loaded, changed);
}

TEST_F(ApplyTest, AnExistingPinOnlyMovesItsUseForward)
{
    ASSERT_TRUE(m_store->apply_intent(intents::SetExcluded { { id(1) } }, 200));
    // Pin 1 exists, so its kind and its first time stay, and its use stays at 200 because 100 is
    // earlier. Pin 2 does not exist and is stored just as given.
    ASSERT_TRUE(apply(changes::PutPin { id(1), PinKind::Cached, 5, 100 }, changes::PutPin { id(2), PinKind::Cached, 5, 100 }));
    EXPECT_EQ(m_store->load_pins().value().at(id(1)), (Pin { id(1), PinKind::Excluded, 200, 200 }));
    // 300 is later than the stored 200, so this time the use moves, and nothing else does.
    ASSERT_TRUE(apply(changes::PutPin { id(1), PinKind::Cached, 5, 300 }));
    auto pins = m_store->load_pins().value();
    EXPECT_EQ(pins.at(id(1)), (Pin { id(1), PinKind::Excluded, 200, 300 }));
    EXPECT_EQ(pins.at(id(2)), (Pin { id(2), PinKind::Cached, 5, 100 }));
}

TEST_F(ApplyTest, RowsFollowTheJournalInItsTransactionWithTheSameRules)
{
    // Gives the rows below something to rename, delete, replace and, for remote node 5, something
    // newer than what they bring.
    ASSERT_TRUE(apply(changes::PutNode { Tree::Local, node(1, root(), "a") }, changes::PutNode { Tree::Local, node(2, root(), "b") },
        changes::PutNode { Tree::Remote, node(5, root(), "v7", NodeKind::File, 7) },
        changes::PutIndexEntry { std::make_unique<LocalIndexEntry>(LocalIndexEntry { "a", id(1) }) },
        changes::PutIndexEntry { std::make_unique<LocalIndexEntry>(LocalIndexEntry { "b", id(2) }) }));
    StoreCommit commit { {}, generation() };
    commit.changes.push_back(changes::SetCursor { 4 });
    LocalIndexEntry grown { "a", id(1), NodeKind::File, 9 };
    // Each kind of row more than once: a statement is used again after its first row.
    StoreRows rows { 3, [&](StoreRowWriter& writer) -> Result<void> {
                        // TRY leaves the callback at the first row that fails and hands its error
                        // to apply, which then keeps nothing.
                        TRY(writer.delete_node(Tree::Local, id(2)));
                        TRY(writer.delete_node(Tree::Local, id(40))); // not stored: no error
                        TRY(writer.put_node(Tree::Local, node(1, root(), "renamed")));
                        TRY(writer.put_node(Tree::Local, node(3, root(), "c")));
                        // Version 5 against the stored 7: a row is held to the same version rule
                        // as a PutNode change and is skipped without an error.
                        TRY(writer.put_node(Tree::Remote, node(5, root(), "v5", NodeKind::File, 5)));
                        TRY(writer.delete_index_entry("b"));
                        TRY(writer.delete_index_entry("none"));
                        TRY(writer.put_index_entry(grown));
                        TRY(writer.put_index_entry(LocalIndexEntry { "c", id(3) }));
                        return {};
                    } };
    int64_t before = generation();
    ASSERT_TRUE(m_store->apply(std::move(commit), rows));
    // The changes and the rows together count as one commit, so the generation rises once and not
    // once for each part.
    EXPECT_EQ(generation(), before + 1);
    auto stored = m_store->load(true).value();
    EXPECT_EQ(stored.cursor, 4);
    // Node 1 was replaced, node 2 deleted and node 3 added.
    EXPECT_EQ(stored.trees->at(1), (NodeMap { { id(1), node(1, root(), "renamed") }, { id(3), node(3, root(), "c") } }));
    EXPECT_EQ(stored.trees->at(0).at(id(5)).name, "v7");
    EXPECT_EQ(*stored.index, (LocalIndex { { "a", grown }, { "c", LocalIndexEntry { "c", id(3) } } }));
}

TEST_F(ApplyTest, RowsOfAFailedOrStaleCommitAreNeverKept)
{
    struct Case {
        char const* name;
        bool stale;         // the commit carries an old generation
        bool fail_midway;   // the rows stop with an error after writing some
        CoreError::Kind expected;
    };
    // In the first case the generation is right and the callback fails after two rows; in the
    // second the callback would succeed but the generation is old.
    for (auto const& test : { Case { "rows fail", false, true, CoreError::Kind::InvalidValue }, Case { "stale", true, false, CoreError::Kind::StoreChanged } }) {
        SCOPED_TRACE(test.name);
        // Runs in both rounds, so the generation is at least 1 and `before - 1` is a number the
        // store really had: 1 in the second round, where `before` is 2.
        ASSERT_TRUE(apply(changes::PutNode { Tree::Local, node(1, root(), "kept") }));
        int64_t before = generation();
        // Counts the runs of the callback that got past both writes, not single rows.
        int rows_written = 0;
        StoreRows rows { 1, [&](StoreRowWriter& writer) -> Result<void> {
                            TRY(writer.put_node(Tree::Local, node(1, root(), "lost")));
                            TRY(writer.put_index_entry(LocalIndexEntry { "lost", id(1) }));
                            ++rows_written;
                            if (test.fail_midway)
                                return fail(CoreError::invalid_value("a row that cannot be written"));
                            return {};
                        } };
        StoreCommit commit { {}, test.stale ? before - 1 : before };
        commit.changes.push_back(changes::SetCursor { 77 });
        auto result = m_store->apply(std::move(commit), rows);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(test.expected)) << result.error().to_string();
        // 0 for the stale commit shows that the generation is checked before the callback is
        // called.
        EXPECT_EQ(rows_written, test.stale ? 0 : 1);
        EXPECT_EQ(generation(), before);
        auto stored = m_store->load(true).value();
        // The commit's own changes are undone with the rows: the cursor is not 77 even where only
        // a row failed.
        EXPECT_EQ(stored.cursor, 0);
        EXPECT_EQ(stored.trees->at(1).at(id(1)).name, "kept");
        EXPECT_TRUE(stored.index->empty());
    }
}

// The folder record: none until set, the last one set wins, and the drive counts as synced only
// once the synced tree holds more than its root.
TEST_F(ApplyTest, TheDriveFolderRecordKeepsTheLastFolderSet)
{
    EXPECT_EQ(m_store->drive_folder().value(), DriveFolderRecord {});
    // A root has no parent, and its id must be the drive's root id, so the id made from 0 is
    // replaced.
    auto root_node = node(0, std::nullopt, "");
    root_node.id = root();
    ASSERT_TRUE(apply(changes::SetDriveFolder { { 7, 100 } }, changes::PutNode { Tree::Synced, root_node }));
    EXPECT_EQ(m_store->drive_folder().value(), (DriveFolderRecord { FolderIdentity { 7, 100 }, false }));
    // Nodes in the remote and local trees do not make the drive count as synced, so the flag stays
    // false.
    ASSERT_TRUE(apply(changes::SetDriveFolder { { 8, 200 } }, changes::PutNode { Tree::Remote, node(1, root(), "a") },
        changes::PutNode { Tree::Local, node(1, root(), "a") }));
    EXPECT_EQ(m_store->drive_folder().value(), (DriveFolderRecord { FolderIdentity { 8, 200 }, false }));
    ASSERT_TRUE(apply(changes::PutNode { Tree::Synced, node(1, root(), "a") }));
    // Opened again so that the record is read from the file and not from anything the handle
    // remembers.
    m_store.reset();
    m_store.emplace(open_store());
    EXPECT_EQ(m_store->drive_folder().value(), (DriveFolderRecord { FolderIdentity { 8, 200 }, true }));
    // Setting a second folder replaces the row and does not add one.
    EXPECT_EQ(query_int("SELECT count(*) FROM drive_folder"), 1);
}

TEST_F(ApplyTest, SetCursorWritesTheStoresOwnRow)
{
    ASSERT_TRUE(apply(changes::SetCursor { 5 }));
    ASSERT_TRUE(apply(changes::SetCursor { 8 }));
    // The row is keyed by the namespace id, which equals the root id, and the second cursor
    // replaces the first.
    EXPECT_EQ(query_text("SELECT namespace_id || ' ' || cursor FROM sync_state"), root().to_string() + " 8");
}

}
}
