/*
 * Drives an engine and the scope functions against a real SQLite database, then checks the outcome
 * through the engine's view, the kept queue, a second store opened on the same data, or plain SQL.
 * Most tests seed ops or record a scan, run a step such as a claim, a plan or a feed pull, and
 * compare what the step returned with what was stored. Engines that share one database compete
 * through the store's generation: a commit made from an older load must be refused whole. The view
 * is filled by a refresh, so tests that read trees from it refresh first. Near the end, some tests
 * call the path and keep-set functions on hand-built trees, with no store behind them.
 */
#include "tests/support/engine_test_support.h"

#include "tests/support/api_test_support.h"

#include "core/model/local_path.h"
#include "core/util/time.h"

namespace drive::testing {
namespace {

// Adds to the shared fixture what these tests need: engines on the fixture's database, index rows,
// and the stored generation.
class EngineTest : public EngineFixture {
protected:
    // Each call opens a store of its own, so two engines from here have separate views and kept
    // queues and meet only in the database. There is no API client, so a test that pulls the feed
    // has to build its engine itself.
    Engine make_engine(DriveMode mode = DriveMode::Full)
    {
        return Engine(open_store(), nullptr, ConflictNameContext { "Laptop", "2026-01-01" }, mode);
    }

    // The entry takes its id from the same `n` that `node(n, ...)` uses, which is what ties a path
    // to its node. Fields not set here keep their defaults.
    static LocalIndexEntry index_entry(std::string path, int n, NodeKind kind = NodeKind::File, int64_t size = 0)
    {
        LocalIndexEntry entry;
        entry.path = std::move(path);
        entry.id = id(n);
        entry.kind = kind;
        entry.size = size;
        return entry;
    }

    // Reads the counter straight from the database, past any engine's memory. Equal values before
    // and after a step show that the step committed nothing.
    int64_t generation() { return query_int("SELECT generation FROM store_identity"); }
};

// Two commits are built from the same generation. The first one moves the store on, so the second
// must be refused with no part of it written.
TEST_F(EngineTest, SecondCommitOnOneDatabaseIsRefusedWholly)
{
    auto first = make_engine();
    auto second = make_engine();
    seed(first.store(), { entry(1, upload(5)), entry(2, upload(6)) });

    // Both scopes are loaded before either is applied, so they carry the same generation. Loading
    // the second one after the first commit would make it current and leave nothing to refuse.
    auto first_scope = scope_from_snapshot(first.store().load(false).value());
    auto second_scope = scope_from_snapshot(second.store().load(false).value());
    scope_claim_ops(first_scope, 1000, 10);
    scope_claim_ops(second_scope, 1000, 10);
    // The scope holds no trees, so this put lands in the journal alone. It gives the refused
    // commit a second kind of change, whose row would show up if the commit were applied in part.
    scope_put_node(second_scope, Tree::Remote, node(9, root(), "x"));

    auto [first_changes, first_generation] = scope_into_changes(std::move(first_scope));
    ASSERT_TRUE(first.store().apply(StoreCommit { std::move(first_changes), first_generation }).has_value());
    auto [second_changes, second_generation] = scope_into_changes(std::move(second_scope));
    auto refused = second.store().apply(StoreCommit { std::move(second_changes), second_generation });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(CoreError::Kind::StoreChanged));
    EXPECT_EQ(refused.error().to_string(), "store changed since it was read");
    // The node put travelled in the same commit as the refused claim, so no row may exist.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM remote_nodes"), 0);

    // Through the engine: a claim of the second engine after a commit of the first fails whole.
    auto claimed = second.claim_due_ops(1000, 10);
    ASSERT_TRUE(claimed.has_value()); // its own fresh load sees both ops in flight: nothing to claim
    EXPECT_TRUE(claimed->empty());
}

// The competing commit happens inside the work callback, which runs after the engine's load and
// before its own commit.
TEST_F(EngineTest, AnEngineCommitAfterAnotherEnginesCommitIsRefusedWhole)
{
    auto engine = make_engine();
    auto other = make_engine();
    seed(engine.store(), { entry(1, upload(5)) });
    // The view has to be loaded first, otherwise the later check that it gained no local node
    // would say nothing.
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    auto refused = engine.transact(false, [&](EngineScope& scope) -> Result<void> {
        scope_claim_ops(scope, 1000, 10);
        scope_put_node(scope, Tree::Local, node(9, root(), "x"));
        // The other engine commits between this load and this commit.
        EXPECT_EQ(other.record_op_failure(id(1001), "x", 0).error().kind(), CoreError::Kind::InvalidValue);
        // The failure report above is rejected because op 1001 is not in flight in the store. This
        // claim is therefore the commit that moves the generation on and makes the outer one
        // stale.
        EXPECT_EQ(other.claim_due_ops(1000, 10).value().size(), 1u);
        return {};
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "store changed since it was read");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM local_nodes"), 0);
    // The callback put node 9 into the local tree, but the view must not take over changes of a
    // commit that was refused.
    EXPECT_TRUE(engine.view().local.empty());
    // The engine's next load sees the other engine's claim.
    EXPECT_EQ(engine.list_pending_ops().value()[0].state, OpState::InFlight);
    // The op is in flight on behalf of the other engine. Had the refused claim stayed in the kept
    // queue, the state would look the same here, so the next test compares the two queues after
    // different changes.
    EXPECT_TRUE(engine.claim_due_ops(1000, 10).value().empty());
}

// An engine keeps its parsed queue between transactions, and that copy is valid only for the
// generation it belongs to. Commits by another engine must make it load the queue again.
TEST_F(EngineTest, TheKeptQueueFollowsOtherCommits)
{
    auto engine = make_engine();
    auto other = make_engine();
    seed(engine.store(), { entry(1, upload(5)) });
    // Leaves op 1001 in flight in this engine's kept queue. The two commits that follow go through
    // the other store and make that copy outdated.
    ASSERT_EQ(engine.claim_due_ops(1000, 10).value().size(), 1u);
    // The first failure waits one second, so a failure at 1000 is retried at 2000.
    ASSERT_EQ(other.record_op_failure(id(1001), "boom", 1000).value(), 2000);
    seed(other.store(), { entry(2, upload(6)) });
    auto queued = engine.list_pending_ops().value();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].state, OpState::Unresolved);
    // Compares whole ops, so a stale attempt count, error text or retry time would fail too, not
    // just a wrong state.
    EXPECT_EQ(queued, other.list_pending_ops().value());
    // A refused commit leaves nothing behind in the kept queue either.
    auto scope = scope_from_snapshot(other.store().load(false).value());
    // This commit comes after `scope` was loaded, which leaves the scope one generation behind.
    ASSERT_TRUE(engine.retry_due_now(0).has_value());
    // Puts a change into the journal of the stale scope, so that the refused commit has something
    // it could have written.
    scope_set_cursor(scope, 1);
    auto [changes, generation] = scope_into_changes(std::move(scope));
    ASSERT_FALSE(other.store().apply(StoreCommit { std::move(changes), generation }).has_value());
    EXPECT_EQ(engine.list_pending_ops().value(), other.list_pending_ops().value());
}

// Intents arrive from another connection while an engine step is between load and commit. They
// must not count as a store change, or a user's action could make a running step fail.
TEST_F(EngineTest, IntentsNeverMakeACommitFail)
{
    auto engine = make_engine();
    seed(engine.store(), { entry(1, upload(5)) });
    auto scope = scope_from_snapshot(engine.store().load(false).value());
    scope_claim_ops(scope, 1000, 10);

    auto other = open_store();
    // Both intents are written after the scope was loaded, in the window where an ordinary commit
    // would make the scope stale.
    ASSERT_TRUE(other.apply_intent(intents::HoldNode { id(8) }, 5).has_value());
    ASSERT_TRUE(other.apply_intent(intents::DiscardNode { id(8) }, 5).has_value());

    auto [changes, generation] = scope_into_changes(std::move(scope));
    EXPECT_TRUE(engine.store().apply(StoreCommit { std::move(changes), generation }).has_value());
}

// Two ways to commit nothing: the work returns an error, or it succeeds without journaling a
// change. The generation must stay put in both.
TEST_F(EngineTest, AWorkErrorOrAnEmptyJournalWritesNothing)
{
    auto engine = make_engine();
    seed(engine.store(), { entry(1, upload(5)) });
    int64_t before = generation();
    // Op 1001 was never claimed, so completing it fails with InvalidValue because it is not in
    // flight.
    auto failed = engine.complete_op(id(1001), WriteSet {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is(CoreError::Kind::InvalidValue));
    // The only op is pending and has no failed attempt to bring forward, so the count is zero and
    // the journal stays empty.
    EXPECT_EQ(engine.retry_due_now(1000).value(), 0u);
    EXPECT_EQ(generation(), before);
}

// Follows one upload from claim to result: the write set reaches the view, the op leaves the
// queue, the next op of the node is flagged, and the transfer is counted.
TEST_F(EngineTest, OutcomesRecordTheWriteSetAndTheStatistics)
{
    auto engine = make_engine();
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    seed(engine.store(), { entry(1, upload(5)), entry(2, move_local(5, "renamed"), OpState::Pending, 200) });
    auto claimed = engine.claim_due_ops(1000, 10).value();
    // Both ops belong to node 5, and a claim takes at most one op per node. The move has to wait
    // until the upload is finished.
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].id, id(1001));

    WriteSet write_set;
    write_set.put_node(Tree::Synced, node(5, root(), "file5", NodeKind::File));
    // The size 1234 stands nowhere but in this index entry, and it is the number the upload
    // statistics are expected to show below.
    write_set.put_index_entry(index_entry("file5", 5, NodeKind::File, 1234));
    ASSERT_TRUE(engine.record_op_result(id(1001), write_set).has_value());

    EXPECT_TRUE(engine.view().synced.contains(id(5)));
    EXPECT_EQ(engine.view().index.at("file5").size, 1234);
    auto queued = engine.list_pending_ops().value();
    ASSERT_EQ(queued.size(), 1u);
    // Finishing an op changes what its node looks like, so the move planned earlier is flagged and
    // may not be claimed until a plan has looked at it again.
    EXPECT_TRUE(queued[0].needs_replan);
    // The op that is left waits for a re-plan, not for a moment in time, so there is no retry time
    // to report.
    EXPECT_FALSE(engine.next_retry_at().value().has_value());
    auto summary = engine.store().stats_summary(now_ms()).value();
    EXPECT_EQ(summary.total.upload_files, 1);
    EXPECT_EQ(summary.total.upload_bytes, 1234);
}

// Takes two ops through failure, deferral, a second claim and the reset that follows a restart.
TEST_F(EngineTest, FailureDeferAndRestart)
{
    auto engine = make_engine();
    seed(engine.store(), { entry(1, upload(5)), entry(2, upload(6)) });
    ASSERT_EQ(engine.claim_due_ops(1000, 10).value().size(), 2u);
    // First failure, one second of delay: 2000 + 1000 = 3000.
    EXPECT_EQ(engine.record_op_failure(id(1001), "boom", 2000).value(), 3000);
    ASSERT_TRUE(engine.defer_op(id(1002), 9000, "changed on this device since it was planned").has_value());
    // The two ops wait until 3000 and 9000, and the earlier time is the one reported.
    EXPECT_EQ(engine.next_retry_at().value(), 3000);
    auto queued = engine.list_pending_ops().value();
    EXPECT_EQ(queued[0].state, OpState::Unresolved);
    EXPECT_EQ(queued[0].last_error, "boom");
    // A deferral puts the op back to pending, while a failure makes it unresolved. The difference
    // matters to planning, which treats the two states differently.
    EXPECT_EQ(queued[1].state, OpState::Pending);

    // At 10,000 both waits (3000 and 9000) are over, so the unresolved op and the deferred one are
    // claimed together.
    ASSERT_EQ(engine.claim_due_ops(10'000, 10).value().size(), 2u);
    // Stands for a start after an interrupted run: ops still marked in flight have no worker any
    // more and become unresolved, so that they can be tried again.
    EXPECT_EQ(engine.mark_in_flight_unresolved().value(), 2u);
    EXPECT_EQ(engine.retry_due_now(0).value(), 2u);
    // Retrying at time 0 made both ops due at 0, which replaces the waits they had.
    EXPECT_EQ(engine.next_retry_at().value(), 0);
}

// A scan hands over the full local tree and index, yet only the rows that differ may be journaled.
// The returned counts make this visible.
TEST_F(EngineTest, RecordScanWritesOnlyDifferences)
{
    auto engine = make_engine();
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    std::vector<NodeState> nodes { node(2, root(), "a"), node(3, root(), "b"), node(4, id(2), "f", NodeKind::File) };
    LocalIndex index { { "a", index_entry("a", 2, NodeKind::Folder) }, { "a/f", index_entry("a/f", 4) },
        { "b", index_entry("b", 3, NodeKind::Folder) } };
    // Three nodes and three index entries are new, which makes six changes.
    EXPECT_EQ(engine.record_scan(nodes, index).value(), 6u);
    int64_t before = generation();
    // The same scan again finds no difference, so it returns zero and leaves the generation alone.
    EXPECT_EQ(engine.record_scan(nodes, index).value(), 0u);
    EXPECT_EQ(generation(), before);

    // f moves from a to b under the same id.
    nodes[2].parent_id = id(3);
    index.erase("a/f");
    index["b/f"] = index_entry("b/f", 4);
    // The move costs three changes: one node put for the new parent, one index delete for `a/f`
    // and one index put for `b/f`. The index is keyed by path, so a move there is a delete and a
    // put.
    EXPECT_EQ(engine.record_scan(nodes, index).value(), 3u);
    auto stored = open_store().load(true).value();
    // Position 1 of the stored trees is the local one; 0 is remote and 2 is synced. Comparing a
    // fresh load with the view shows that memory and store took the same changes.
    EXPECT_EQ((*stored.trees)[1], engine.view().local);
    EXPECT_EQ(*stored.index, engine.view().index);

    // a goes: its node and entry are removed, and the view is still what a reload gives.
    nodes.erase(nodes.begin());
    index.erase("a");
    // One node delete and one index delete. Nothing else refers to `a` by now, because f moved to
    // b in the step before.
    EXPECT_EQ(engine.record_scan(nodes, index).value(), 2u);
    stored = open_store().load(true).value();
    EXPECT_EQ((*stored.trees)[1], engine.view().local);
    EXPECT_EQ(*stored.index, engine.view().index);
    EXPECT_EQ(engine.view().local.size(), 2u);
    EXPECT_EQ(engine.view().index.size(), 2u);
}

// A scan of a folder other than the one synced (an older copy put back) starts the drive over as
// a first sync: in one commit the synced tree goes and the scan's tree, index and folder come.
// The plans that follow then delete nothing on either side.
TEST_F(EngineTest, RestartFromScanForgetsTheSyncedTreeAndPlansNoDeletion)
{
    auto engine = make_engine();
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    // The hash comes from the given bytes, so files with equal bytes count as equal content, while
    // "a new" and "a old" differ under the same name.
    auto file = [](int n, Uuid parent, std::string name, std::string_view bytes) {
        auto made = node(n, parent, std::move(name), NodeKind::File);
        made.content_hash = blake3_of(bytes);
        return made;
    };
    // Synced: docs, a.txt, docs/b.txt and later.txt, which the copy predates.
    std::vector<NodeState> synced { node(2, root(), "docs"), file(3, root(), "a.txt", "a new"), file(4, id(2), "b.txt", "b"),
        file(5, root(), "later.txt", "later") };
    // Writes the same nodes to the remote and synced trees, which is the state after a completed
    // sync. The local tree is filled by the scan that follows.
    ASSERT_TRUE(engine.transact(false, [&](EngineScope& scope) -> Result<void> {
        for (auto const& item : synced) {
            scope_put_node(scope, Tree::Remote, item);
            scope_put_node(scope, Tree::Synced, item);
        }
        return {};
    }));
    LocalIndex old_index { { "a.txt", index_entry("a.txt", 3) }, { "docs", index_entry("docs", 2, NodeKind::Folder) } };
    // Records folder identity { 1, 10 } together with the scan. The restart further down comes
    // with { 1, 20 }, so the stored identity must change as well.
    ASSERT_TRUE(engine.record_scan({ synced[0], synced[1] }, old_index, FolderIdentity { 1, 10 }));
    ASSERT_TRUE(engine.refresh_snapshot().has_value());

    // The copy: every item new, a.txt older, and a file the service never had.
    std::vector<NodeState> copy { node(12, root(), "docs"), file(13, root(), "a.txt", "a old"), file(14, id(12), "b.txt", "b"),
        file(15, root(), "only here.txt", "here") };
    LocalIndex copy_index { { "a.txt", index_entry("a.txt", 13) }, { "docs", index_entry("docs", 12, NodeKind::Folder) },
        { "docs/b.txt", index_entry("docs/b.txt", 14) }, { "only here.txt", index_entry("only here.txt", 15) } };
    // The ids of the copy, 12 to 15, share nothing with 2 to 5. Once the synced tree is gone, just
    // names and contents can link the two sides.
    ASSERT_TRUE(engine.restart_from_scan(copy, copy_index, FolderIdentity { 1, 20 }));

    // Loaded through a separate store, so the checks below see what was committed and not what the
    // engine remembers.
    auto stored = open_store().load(true).value();
    EXPECT_TRUE((*stored.trees)[2].empty()) << "no synced state is left";
    EXPECT_EQ((*stored.trees)[1], engine.view().local);
    EXPECT_EQ(engine.view().local.size(), copy.size());
    EXPECT_EQ(*stored.index, copy_index);
    EXPECT_EQ(engine.view().index, copy_index);
    EXPECT_TRUE(engine.view().synced.empty());
    EXPECT_EQ(open_store().drive_folder().value(), (DriveFolderRecord { FolderIdentity { 1, 20 }, false }));

    ASSERT_TRUE(engine.plan_and_queue(5000));
    std::set<std::string> kinds;
    auto queued = engine.list_pending_ops().value();
    for (auto const& op : queued) {
        // An op key is the kind, a colon and the node id. This keeps the kind and adds the last
        // byte of the id, which is the `n` of `id(n)`, so adopting node 12 becomes "adopt 12".
        auto key = op_key(op.op);
        kinds.insert(key.substr(0, key.find(':')) + " " + std::to_string(int(op_node_id(op.op).bytes[15])));
    }
    // docs/b.txt meets its twin only once docs is adopted; until then both wait for their folder.
    EXPECT_EQ(kinds, (std::set<std::string> { "adopt 12", "conflict_rename 13", "create_local 4", "create_local 5", "create_remote 14", "create_remote 15" }));
}

// One plan meets each way a queued op can stand towards it: pending and unwanted, failed and
// unwanted, in flight, and failed with the right key but outdated content.
TEST_F(EngineTest, PlanAndQueueQueuesDropsAndReplacesTheView)
{
    auto engine = make_engine();
    // A local folder the remote lacks: the planner creates it remotely.
    std::vector<NodeState> nodes { node(2, root(), "docs") };
    LocalIndex index { { "docs", index_entry("docs", 2, NodeKind::Folder) } };
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    // One node and one index entry are new.
    ASSERT_EQ(engine.record_scan(nodes, index).value(), 2u);

    // A stale waiting op, and a failed one the plan no longer wants, on other nodes.
    // And a failed op on the planned node whose content the plan no longer matches.
    Op outdated = ops::CreateRemote { node(2, root(), "old name") };
    // Nodes 7, 8 and 9 are in no tree, so the plan asks for nothing on them. Op 4 shares its key
    // with the op the plan will make for node 2 but carries another name.
    seed(engine.store(), { entry(1, upload(8)), entry(2, upload(9), OpState::Unresolved), entry(3, upload(7), OpState::InFlight),
                             entry(4, outdated, OpState::Unresolved) });
    auto count = engine.plan_and_queue(5000);
    ASSERT_TRUE(count.has_value()) << count.error().to_string();
    EXPECT_GE(*count, 1u);
    auto queued = engine.list_pending_ops().value();
    std::set<std::string> keys;
    for (auto const& op : queued)
        keys.insert(op_key(op.op));
    EXPECT_FALSE(keys.contains(op_key(upload(8))));
    EXPECT_FALSE(keys.contains(op_key(upload(9))));
    // An op in flight is left alone even though the plan does not want it, because its work may
    // already be under way.
    EXPECT_TRUE(keys.contains(op_key(upload(7))));
    EXPECT_TRUE(keys.contains("create_remote:" + id(2).to_string()));
    for (auto const& op : queued) {
        // A matching key is not enough to keep a failed op: its content has to equal the planned
        // one. Otherwise the folder would be created under its old name.
        EXPECT_NE(op.op, outdated);
        if (op_key(op.op) == "create_remote:" + id(2).to_string()) {
            EXPECT_EQ(op.state, OpState::Pending);
        }
    }
    EXPECT_TRUE(engine.view().local.contains(id(2)));
    // The plan reads the index apart from the trees; the view still holds what a reload gives.
    auto stored = open_store().load(true).value();
    EXPECT_EQ(*stored.index, engine.view().index);
    EXPECT_TRUE(engine.view().index.contains("docs"));

    // Planning again changes nothing and writes nothing.
    int64_t before = generation();
    // The count covers the work the plan stands for, not what it newly queued, so it is the same
    // although everything is queued already.
    EXPECT_EQ(engine.plan_and_queue(6000).value(), *count);
    EXPECT_EQ(generation(), before);
}

// A plan gives up the view's trees before its own load makes them anew: neither a refused
// commit nor a failed load may leave the view emptied while the store still holds the drive.
TEST_F(EngineTest, AFailedPlanLeavesTheViewAsStored)
{
    // `breaks` is SQL run just before the plan and `mends` undoes it. `load_fails` tells whether
    // the plan already fails while loading, in which case the view is expected to report itself
    // incomplete.
    struct Case {
        char const* name;
        char const* breaks;
        char const* mends;
        bool load_fails;
    };
    // The trigger lets the load pass and aborts when the planned op is inserted. The other two
    // rows carry a kind that cannot be parsed, one in a tree and one in the index, so the load
    // itself fails.
    Case const cases[] {
        { "commit refused", "CREATE TRIGGER refuse BEFORE INSERT ON pending_ops BEGIN SELECT RAISE(ABORT, 'refused'); END",
            "DROP TRIGGER refuse", false },
        { "load fails", "INSERT INTO synced_nodes VALUES ('0190a0b0-0000-7000-8000-000000000063', NULL, 'x', 'bogus', NULL, NULL, 0)",
            "DELETE FROM synced_nodes WHERE kind = 'bogus'", true },
        { "index unreadable", "INSERT INTO local_index VALUES ('bad', '0190a0b0-0000-7000-8000-000000000063', 'bogus', 0, 0, NULL, NULL, NULL, NULL)",
            "DELETE FROM local_index WHERE kind = 'bogus'", true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // Every case starts from an empty drive. The `-wal` and `-shm` files have to go together
        // with the database, since SQLite could otherwise apply a leftover log to the new file.
        for (char const* suffix : { "", "-wal", "-shm" })
            std::filesystem::remove(m_path.string() + suffix);
        auto engine = make_engine();
        std::vector<NodeState> nodes { node(2, root(), "docs") };
        LocalIndex index { { "docs", index_entry("docs", 2, NodeKind::Folder) } };
        ASSERT_TRUE(engine.refresh_snapshot().has_value());
        ASSERT_EQ(engine.record_scan(nodes, index).value(), 2u);

        // Damages the database only after the engine has loaded a good view, so the plan has
        // something to lose.
        execute(test.breaks);
        ASSERT_FALSE(engine.plan_and_queue(5000).has_value());
        // After a refused commit the trees are back in the view. After a failed load there is
        // nothing to put back, and the view must say so instead of passing for an empty drive.
        EXPECT_EQ(engine.view_complete(), !test.load_fails);
        if (!test.load_fails) {
            EXPECT_TRUE(engine.view().local.contains(id(2)));
            EXPECT_TRUE(engine.view().index.contains("docs"));
        }
        execute(test.mends);
        // A view that says it is incomplete is repaired by a refresh, which succeeds now that the
        // bad row is gone.
        if (!engine.view_complete()) {
            ASSERT_TRUE(engine.refresh_snapshot().has_value());
        }
        EXPECT_TRUE(engine.view_complete());
        auto stored = open_store().load(true).value();
        EXPECT_EQ((*stored.trees)[size_t(Tree::Local)], engine.view().local);
        EXPECT_EQ(*stored.index, engine.view().index);
        // Planning works again with the cause removed, and the folder is still in the view
        // afterwards.
        EXPECT_TRUE(engine.plan_and_queue(6000).has_value());
        EXPECT_TRUE(engine.view().local.contains(id(2)));
    }
}

// Transfers of an earlier run that are not settled yet stay queued through plans that no longer
// ask for them, and the plan's own work for their node waits behind them; once they are settled
// (no longer named), the next plan drops them like any other.
TEST_F(EngineTest, PlanAndQueueKeepsUnsettledTransfersUntilTheyAreSettled)
{
    auto engine = make_engine();
    std::vector<NodeState> nodes { node(2, root(), "docs") };
    LocalIndex index { { "docs", index_entry("docs", 2, NodeKind::Folder) } };
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    ASSERT_TRUE(engine.record_scan(nodes, index).has_value());
    // Same node and kind as the op the plan will make, so the same key, but with a different name.
    Op outdated = ops::CreateRemote { node(2, root(), "old name") };
    seed(engine.store(), { entry(1, upload(8), OpState::Unresolved), entry(2, upload(9), OpState::Unresolved),
                             entry(3, outdated, OpState::Unresolved) });
    auto queued = [&] {
        std::map<Uuid, PendingOp> by_id;
        auto ops = engine.list_pending_ops().value();
        for (auto const& op : ops)
            by_id.emplace(op.id, op);
        return by_id;
    };

    // Names 1002 and 1003 as unsettled. Op 1001 is just as unwanted but not named, so it is the
    // one that goes.
    ASSERT_TRUE(engine.plan_and_queue(5000, { id(1002), id(1003) }).has_value());
    auto kept = queued();
    EXPECT_FALSE(kept.contains(id(1001)));
    ASSERT_TRUE(kept.contains(id(1002)));
    ASSERT_TRUE(kept.contains(id(1003)));
    EXPECT_EQ(kept.at(id(1003)).op, outdated);
    EXPECT_EQ(kept.at(id(1003)).state, OpState::Unresolved);
    // The two kept ops plus the one the plan queued for node 2. The plan did not replace op 1003,
    // although both have the same key.
    ASSERT_EQ(kept.size(), 3u);
    // The kept ops are unresolved, so the single pending one is the op this plan added.
    auto planned = std::find_if(kept.begin(), kept.end(), [&](auto const& entry) { return entry.second.state == OpState::Pending; });
    ASSERT_NE(planned, kept.end());
    EXPECT_EQ(op_key(planned->second.op), "create_remote:" + id(2).to_string());
    EXPECT_NE(planned->second.op, outdated);
    // It waits behind the unsettled op of its node.
    auto claimed = engine.claim_due_ops(5000, 10).value();
    // The claim may take the kept ops, but not the new one: op 1003 belongs to the same node and
    // comes first.
    for (auto const& op : claimed)
        EXPECT_NE(op.id, planned->first);

    // Settled: no longer named, they go.
    ASSERT_TRUE(engine.mark_in_flight_unresolved().has_value());
    // Planned without naming any op. The claim above may have put the kept ops in flight, where a
    // plan would leave them, which is why they were marked unresolved first.
    ASSERT_TRUE(engine.plan_and_queue(6000).has_value());
    auto after = queued();
    EXPECT_FALSE(after.contains(id(1002)));
    EXPECT_FALSE(after.contains(id(1003)));
    ASSERT_EQ(after.size(), 1u);
    // The op that had to wait is now the whole queue and still describes the same work.
    EXPECT_EQ(after.begin()->second.op, planned->second.op);
}

// A plan queues transfers only up to its floor of ready ones and keeps the rest as its backlog:
// every folder is queued at once, the rest comes with later plans as the queue drains (ops that
// wait for a retry hold no place), an edited file's queued upload is replaced even when the
// queue is full, and each transfer runs exactly once.
TEST_F(EngineTest, PlanAndQueueLeavesTransfersBeyondItsFloorForLaterPlans)
{
    auto engine = make_engine();
    // With a floor of three, a plan stops adding transfers once three are ready to run.
    engine.set_transfer_floor(3);
    std::vector<NodeState> nodes { node(2, root(), "docs") };
    LocalIndex index { { "docs", index_entry("docs", 2, NodeKind::Folder) } };
    // Ten files known only on this device, each of which needs an upload.
    for (int n = 10; n < 20; ++n) {
        nodes.push_back(node(n, id(2), "f" + std::to_string(n), NodeKind::File));
        index.emplace("docs/f" + std::to_string(n), index_entry("docs/f" + std::to_string(n), n));
    }
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    ASSERT_TRUE(engine.record_scan(nodes, index).has_value());
    // Two files known only to the remote, each of which needs a download.
    ASSERT_TRUE(engine.transact(false, [&](EngineScope& scope) -> Result<void> {
        for (int n : { 30, 31 })
            scope_put_node(scope, Tree::Remote, node(n, root(), "r" + std::to_string(n), NodeKind::File));
        return {};
    }).has_value());
    ASSERT_TRUE(engine.refresh_snapshot().has_value());

    // A multiset, so that a node with two queued ops shows up twice and fails the comparison.
    auto queued_nodes = [&] {
        std::multiset<Uuid> ids;
        auto ops = engine.list_pending_ops().value();
        for (auto const& op : ops)
            ids.insert(op_node_id(op.op));
        return ids;
    };
    auto backlog_nodes = [&] {
        std::set<Uuid> ids;
        for (auto const& item : engine.backlog().ops)
            ids.insert(item.node_id);
        return ids;
    };

    // Ascending ids: the folder, then the first three files; ten uploads and two downloads wait.
    ASSERT_EQ(engine.plan_and_queue(5000).value(), 13u);
    EXPECT_EQ(queued_nodes(), (std::multiset<Uuid> { id(2), id(10), id(11), id(12) }));
    // The plan holds 13 ops: one folder, ten uploads and two downloads. Four are queued, so nine
    // wait, made up of seven uploads and two downloads.
    EXPECT_EQ(engine.backlog().ops.size(), 9u);
    EXPECT_EQ(engine.backlog().uploads, 7u);
    EXPECT_EQ(engine.backlog().downloads, 2u);
    EXPECT_EQ(engine.backlog().remote_writes, 7u);
    for (auto const& item : engine.backlog().ops) {
        if (item.node_id != id(30))
            continue;
        // A backlog item is not a full op. `stand_in` builds one from it, and parent and name have
        // to come out right for whoever shows or uses the waiting work.
        Op stand_in = engine.backlog().stand_in(item);
        auto const* create = std::get_if<ops::CreateLocal>(&stand_in);
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(create->node.parent_id, root());
        EXPECT_EQ(create->node.name, "r30");
    }

    // Planned again before anything ran: the same queue, nothing written.
    int64_t before = generation();
    // Still 13, because queued and waiting work are counted together.
    ASSERT_EQ(engine.plan_and_queue(5500).value(), 13u);
    EXPECT_EQ(queued_nodes(), (std::multiset<Uuid> { id(2), id(10), id(11), id(12) }));
    EXPECT_EQ(generation(), before);

    // Two uploads wait for a retry: they hold no place, so the next plan queues two more.
    auto claimed = engine.claim_due_ops(6000, 10).value();
    ASSERT_EQ(claimed.size(), 4u);
    for (auto const& op : claimed) {
        // Nodes 10 and 11 wait until 60,000, while the folder and node 12 are due again at 6000.
        // At the next plan node 12 is the one ready transfer, which leaves two of the three places
        // free.
        if (op_node_id(op.op) == id(10) || op_node_id(op.op) == id(11))
            ASSERT_TRUE(engine.defer_op(op.id, 60'000, "waiting").has_value());
        else
            ASSERT_TRUE(engine.defer_op(op.id, 6000, "again").has_value());
    }
    ASSERT_TRUE(engine.plan_and_queue(7000).has_value());
    // Nodes 13 and 14 fill the two free places, and the waiting uploads stay in the queue beside
    // them.
    EXPECT_EQ(queued_nodes(), (std::multiset<Uuid> { id(2), id(10), id(11), id(12), id(13), id(14) }));
    // Nine waiting ops less the two just queued.
    EXPECT_EQ(backlog_nodes().size(), 7u);

    // A file edited while its upload is queued and the queue is full (one ready op is enough
    // now, and the first file met is one): the upload is replaced all the same.
    engine.set_transfer_floor(1);
    // Position 0 is the folder and position 1 is node 10, so position 5 is node 14, whose upload
    // is queued. The assertion below guards this arithmetic.
    nodes[5].content_hash = blake3_of(std::string_view("edited"));
    ASSERT_EQ(op_node_id(ops::CreateRemote { nodes[5] }), id(14));
    ASSERT_TRUE(engine.record_scan(nodes, index).has_value());
    ASSERT_TRUE(engine.plan_and_queue(7500).has_value());
    // The set of nodes is unchanged and node 14 appears once, so the edited upload took the place
    // of the old one instead of joining it.
    EXPECT_EQ(queued_nodes(), (std::multiset<Uuid> { id(2), id(10), id(11), id(12), id(13), id(14) }));
    auto after_edit = engine.list_pending_ops().value();
    for (auto const& op : after_edit) {
        if (op_node_id(op.op) == id(14)) {
            EXPECT_EQ(op.op, Op(ops::CreateRemote { nodes[5] }));
        }
    }

    // Drained and planned again until nothing is left: each transfer ran once.
    std::multiset<Uuid> ran;
    // Later than the 60,000 that two uploads were deferred to, so the first round can claim those
    // as well.
    int64_t now = 100'000;
    // The limit of 40 rounds makes a backlog that never drains fail the checks below instead of
    // looping forever.
    for (int round = 0; round < 40 && !(engine.backlog().ops.empty() && queued_nodes().empty()); ++round) {
        auto due = engine.claim_due_ops(now, 100).value();
        for (auto const& op : due) {
            Uuid node_id = op_node_id(op.op);
            ran.insert(node_id);
            // Plays the part of the worker: the node an op carries is taken as its result. An op
            // without a `node` member would yield a blank state.
            NodeState done = std::visit([](auto const& v) -> NodeState {
                if constexpr (requires { v.node; })
                    return v.node;
                else
                    return NodeState {};
            }, op.op);
            WriteSet set;
            // Writing the same state to the three trees makes the node fully synced, so the next
            // plan has no reason to ask for it again.
            for (Tree tree : { Tree::Remote, Tree::Local, Tree::Synced })
                set.put_node(tree, done);
            ASSERT_TRUE(engine.complete_op(op.id, set).has_value());
        }
        now += 1000;
        // Planning after each round is what moves waiting work from the backlog into the queue.
        ASSERT_TRUE(engine.plan_and_queue(now).has_value());
    }
    EXPECT_TRUE(engine.backlog().ops.empty());
    EXPECT_TRUE(queued_nodes().empty());
    // The folder, the two downloads and the ten uploads, each once. Since both sides are
    // multisets, a transfer that ran twice would not match.
    std::multiset<Uuid> expected { id(2), id(30), id(31) };
    for (int n = 10; n < 20; ++n)
        expected.insert(id(n));
    EXPECT_EQ(ran, expected);
}

// Node 40 is in no tree, so its pin refers to nothing. The intent is applied at time 0 and the
// plan runs at 600,001 ms, just over ten minutes later.
TEST_F(EngineTest, PlanAndQueueDeletesStalePins)
{
    auto engine = make_engine();
    ASSERT_TRUE(open_store().apply_intent(intents::SetExcluded { { id(40) } }, 0).has_value());
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    ASSERT_FALSE(engine.view().pins.empty());
    // Dropping a pin is not an op, so the plan still reports zero.
    EXPECT_EQ(engine.plan_and_queue(10 * 60'000 + 1).value(), 0u);
    EXPECT_TRUE(engine.view().pins.empty());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pins"), 0);
}

// The tree is 2 and 3 under the root, 4 and 5 under 2, and 6 under 4. Ids in the first set keep
// their whole subtree; ids in the second keep themselves and the folders above them.
TEST_F(EngineTest, KeepSetFromPins)
{
    NodeMap remote;
    for (auto const& n : { node(2, root(), "2"), node(3, root(), "3"), node(4, id(2), "4"), node(5, id(2), "5"), node(6, id(4), "6") })
        remote.emplace(n.id, n);
    NodeMap local;
    // Turns ids back into the small numbers they were made from. The set is ordered, so the result
    // is ascending.
    auto ids = [](std::set<Uuid> const& set) {
        std::vector<int> numbers;
        for (auto const& value : set)
            numbers.push_back(value.bytes[15]);
        return numbers;
    };
    EXPECT_EQ(ids(collect_subtree_ids(root(), remote, local, { id(2) }, {})), (std::vector<int> { 2, 4, 5, 6 }));
    // Node 4 brings its parent 2 along, but not its child 6 or its sibling 5.
    EXPECT_EQ(ids(collect_subtree_ids(root(), remote, local, {}, { id(4) })), (std::vector<int> { 2, 4 }));
    // The root in the first set gives an empty result, not the full tree, so callers must not read
    // "empty" here as "nothing was asked for".
    EXPECT_TRUE(collect_subtree_ids(root(), remote, local, { root() }, {}).empty());
    // Node 6 and its parents already lie inside the subtree of 2, so the union adds nothing.
    EXPECT_EQ(ids(collect_subtree_ids(root(), remote, local, { id(2) }, { id(6) })), (std::vector<int> { 2, 4, 5, 6 }));
    // An id found in neither tree is still kept by itself, without any parents.
    EXPECT_EQ(ids(collect_subtree_ids(root(), remote, local, {}, { id(77) })), (std::vector<int> { 77 }));
}

// Folder 2 is excluded, and node 5 is moved or renamed in different trees to see when it survives.
// The trees are passed as remote, local, synced.
TEST_F(EngineTest, FolderSelectionKeepSet)
{
    auto tree = [](std::vector<NodeState> const& nodes) {
        NodeMap map;
        for (auto const& n : nodes)
            map.emplace(n.id, n);
        return map;
    };
    auto base = std::vector<NodeState> { node(2, root(), "2"), node(3, root(), "3"), node(4, id(2), "4"), node(5, id(2), "5") };
    NodeMap remote = tree(base);
    std::set<Uuid> excluded { id(2) };

    // Nothing moved: everything outside 2 stays, and never the root.
    auto keep = selective_keep_ids(root(), remote, remote, remote, excluded);
    // Nodes 4 and 5 leave together with their folder, and node 3 is all that stays.
    EXPECT_EQ(keep, (std::set<Uuid> { id(3) }));

    // 5 moved locally under 3, with a synced row under 2: it stays.
    auto moved = base;
    // Position 3 is node 5, which now lies outside the excluded folder on this device. The synced
    // row under 2 proves that the move was made here and has not been sent yet.
    moved[3].parent_id = id(3);
    EXPECT_TRUE(selective_keep_ids(root(), remote, tree(moved), remote, excluded).contains(id(5)));
    // The same move without a synced row: dropped.
    auto synced = base;
    // Removes node 5 from the synced tree. Without that row nothing shows a local move, so the
    // remote position inside 2 decides.
    synced.pop_back();
    EXPECT_FALSE(selective_keep_ids(root(), remote, tree(moved), tree(synced), excluded).contains(id(5)));
    // A new local name inside 2: dropped.
    auto renamed = base;
    // The rename leaves node 5 inside the excluded folder, so an unsent change of name alone does
    // not keep it.
    renamed[3].name = "5b";
    EXPECT_FALSE(selective_keep_ids(root(), remote, tree(renamed), remote, excluded).contains(id(5)));
    // A remote move of 5 into 2 while local and synced have it under 3: dropped.
    EXPECT_FALSE(selective_keep_ids(root(), remote, tree(moved), tree(moved), excluded).contains(id(5)));
}

// Takes an import and a discard from intent to commit, and checks that each commit clears the rows
// that asked for it.
TEST_F(EngineTest, ImportAndEvictionCommits)
{
    auto engine = make_engine();
    auto store = open_store();
    Import import { id(30), root(), "photo.jpg", "/tmp/photo.jpg", 5 };
    ASSERT_TRUE(store.apply_intent(intents::AddImport { import }, 5).has_value());
    ASSERT_TRUE(store.apply_intent(intents::DiscardNode { id(31) }, 5).has_value());
    ASSERT_TRUE(store.apply_intent(intents::HoldNode { id(31) }, 5).has_value());
    // One op for each state: node 31 has one in flight and one pending, and node 32 has an
    // unresolved one. The discard below has to tell them apart.
    seed(store, { entry(1, upload(31), OpState::InFlight), entry(2, move_local(32, "x"), OpState::Unresolved),
                    entry(3, move_local(31, "y")) });

    auto listed = list_imports(engine.store()).value();
    ASSERT_EQ(listed.first.size(), 1u);
    EXPECT_EQ(listed.second, (std::vector<Uuid> { id(31) }));

    WriteSet placed;
    placed.put_node(Tree::Local, node(30, root(), "photo.jpg", NodeKind::File));
    // Finishing removes the import and gives the placed file a cached pin whose `used_at` is the
    // time passed in, 77.
    ASSERT_TRUE(engine.finish_import(placed, import, 77).has_value());
    EXPECT_TRUE(engine.view().local.contains(id(30)));
    ASSERT_TRUE(engine.view().pins.contains(id(30)));
    EXPECT_EQ(engine.view().pins.at(id(30)).kind, PinKind::Cached);
    EXPECT_EQ(engine.view().pins.at(id(30)).used_at, 77);
    EXPECT_TRUE(list_imports(engine.store()).value().first.empty());

    // The ids are the discarded subtree, and the last argument is the node to release. Ops of
    // those nodes go unless they are in flight, as do their cached pins.
    ASSERT_TRUE(engine.commit_discard(WriteSet {}, { id(31), id(32), id(30) }, std::nullopt, id(31)).has_value());
    auto queued = engine.list_pending_ops().value();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, id(1001)); // the op in flight stays
    EXPECT_FALSE(engine.view().pins.contains(id(30))); // cached pins of the subtree go
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM held_nodes"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM discards"), 0);

    ASSERT_TRUE(engine.reject_import(WriteSet {}, import).has_value()); // already gone: still fine
    int64_t before = generation();
    // With an empty write set and no ids there is nothing to journal, so the generation must not
    // move.
    ASSERT_TRUE(engine.commit_eviction(WriteSet {}, {}).has_value());
    EXPECT_EQ(generation(), before);
}

// Builds a folder as the feed sends it. The name follows from the version, so version 3 is named
// "n3", and a wrongly applied version would also show in the name.
std::string wire_node(Uuid const& node, Uuid const& parent, int64_t version, bool trashed = false)
{
    return "{\"id\":\"" + node.to_string() + "\",\"parentId\":\"" + parent.to_string() + "\",\"kind\":\"folder\",\"name\":\"n"
        + std::to_string(version) + "\",\"version\":" + std::to_string(version)
        + (trashed ? ",\"trashedAt\":\"2026-01-01T00:00:00Z\"" : "") + "}";
}

// `node` is finished JSON and goes in without quotes or escaping.
std::string wire_change(int seq, char const* op, std::string node)
{
    return "{\"seq\":" + std::to_string(seq) + ",\"op\":\"" + op + "\",\"node\":" + node + "}";
}

// Two feed pages are applied over a stored remote tree, with changes that are newer and older than
// the stored versions and one for the root itself.
TEST_F(EngineTest, FeedPagesKeepTheVersionRulesAndSkipTheRoot)
{
    auto transport = std::make_shared<RecordingTransport>();
    auto api = ApiClient::create("http://127.0.0.1:1", transport, std::make_shared<FakeTokens>());
    // Built by hand because this engine needs an API client, which `make_engine` does not supply.
    Engine engine(open_store(), api, ConflictNameContext { "Laptop", "2026-01-01" });
    ASSERT_TRUE(engine.transact(false, [&](EngineScope& scope) -> Result<void> {
        scope_put_node(scope, Tree::Remote, node(3, root(), "n1", NodeKind::Folder, 1));
        scope_put_node(scope, Tree::Remote, node(4, root(), "n5", NodeKind::Folder, 5));
        scope_put_node(scope, Tree::Remote, node(5, root(), "n7", NodeKind::Folder, 7));
        // The pull must start from this stored cursor, as the first request URL shows below.
        scope_set_cursor(scope, 10);
        return {};
    }).has_value());
    ASSERT_TRUE(engine.refresh_snapshot().has_value());

    // The root is skipped and node 2 is added. Node 3, stored at 1, is trashed at version 2 and
    // goes. Node 4 stays at 5 because the put has version 1, and node 5 stays at 7 because a
    // removal at version 1 is too old. `hasMore` asks for another page.
    transport->answer(200,
        "{\"changes\":[" + wire_change(11, "update", wire_node(root(), root(), 9)) + ","
            + wire_change(12, "create", wire_node(id(2), root(), 3)) + ","
            + wire_change(13, "update", wire_node(id(3), root(), 2, true)) + ","
            + wire_change(14, "create", wire_node(id(4), root(), 1)) + ","
            + wire_change(15, "trash", wire_node(id(5), root(), 1)) + "],\"cursor\":20,\"hasMore\":true}");
    // An empty page still moves the cursor, here to 25, and ends the pull.
    transport->answer(200, "{\"changes\":[],\"cursor\":25,\"hasMore\":false}");

    auto summary = engine.pull_changes();
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    // Five changes over two pages. The count includes the skipped root and the two outdated
    // changes.
    EXPECT_EQ(*summary, (PullSummary { 5, 2, false }));
    EXPECT_NE(transport->requests()[0].url.find("cursor=10&limit=500"), std::string::npos);
    // The second request continues from the cursor of the first page, 20, and not from the last
    // sequence number seen, 15.
    EXPECT_NE(transport->requests()[1].url.find("cursor=20"), std::string::npos);

    auto stored = open_store().load(true).value();
    EXPECT_EQ(stored.cursor, 25);
    EXPECT_EQ(engine.view().cursor, 25);
    auto const& remote = (*stored.trees)[0];
    EXPECT_EQ(remote, engine.view().remote);
    EXPECT_FALSE(remote.contains(root()));
    EXPECT_EQ(remote.at(id(2)).version, 3);
    EXPECT_FALSE(remote.contains(id(3)));
    EXPECT_EQ(remote.at(id(4)).version, 5);
    EXPECT_EQ(remote.at(id(5)).version, 7);
}

// Uses a view filled by hand, because these functions read nothing but the view.
TEST_F(EngineTest, PathHelpers)
{
    EngineView view;
    view.root_id = root();
    for (auto const& n : { node(2, root(), "docs"), node(3, id(2), "a.txt", NodeKind::File), node(4, id(2), "bad/name"),
             node(5, id(4), "inner", NodeKind::File) })
        view.local.emplace(n.id, n);
    // Node 6 exists on the remote side alone, so it can be placed only by a lookup that also goes
    // through the remote tree.
    view.remote.emplace(id(6), node(6, id(2), "remote-only"));
    view.remote.emplace(id(2), node(2, root(), "docs"));

    EXPECT_EQ(local_node_path(view, id(3)), "docs/a.txt");
    // The root has a valid, empty path, which is different from having no path.
    EXPECT_EQ(local_node_path(view, root()), "");
    EXPECT_FALSE(local_node_path(view, id(5)).has_value()); // a name with "/" on the way
    EXPECT_EQ(child_path(view, root(), "x"), "x");
    EXPECT_EQ(child_path(view, id(2), "y"), "docs/y");
    // A name that holds a slash or is ".." gives no path at all, so a path built here cannot climb
    // out of the drive folder.
    EXPECT_FALSE(child_path(view, id(2), "../etc").has_value());
    EXPECT_FALSE(child_path(view, id(2), "..").has_value());
    EXPECT_FALSE(child_path(view, std::nullopt, "x").has_value());
    EXPECT_FALSE(child_path(view, id(99), "x").has_value());
    // Depth counts the folders between a node and the root: `docs/a.txt` has one. An unknown node
    // counts as zero, the same as an item directly under the root.
    EXPECT_EQ(node_depth(view, id(3)), 1u);
    EXPECT_EQ(node_depth(view, id(6)), 1u);
    EXPECT_EQ(node_depth(view, id(99)), 0u);

    // Names that share the prefix "docs" without lying under it. In byte order "docs b" falls
    // between "docs" and "docs/a.txt", since a space sorts before a slash, so a search that stops
    // at the first stranger would miss the file.
    for (auto const* path : { "docs", "docs/a.txt", "docs2", "docs b", "doc" })
        view.index.emplace(path, index_entry(path, 3));
    std::vector<std::string> under;
    for (auto const* entry : index_entries_under(view, "docs"))
        under.push_back(entry->path);
    EXPECT_EQ(under, (std::vector<std::string> { "docs", "docs/a.txt" }));
    // The five entries carry the same id 3, so the right one can be found only through the node's
    // path.
    ASSERT_NE(index_entry_for_path(view, id(3)), nullptr);
    EXPECT_EQ(index_entry_for_path(view, id(3))->path, "docs/a.txt");

    // A cached file is clean only while synced with the same content.
    view.index.at("docs/a.txt").size = 42;
    // Node 3 has an index entry but no synced row, so its content may exist on this device alone
    // and it does not count as clean.
    EXPECT_FALSE(clean_cached_file_size(view, id(3)).has_value());
    view.synced.emplace(id(3), node(3, id(2), "a.txt", NodeKind::File));
    EXPECT_EQ(clean_cached_file_size(view, id(3)), 42);
    // Now the index has a content hash and the synced row has none. The two differ, so the file
    // stops being clean.
    view.index.at("docs/a.txt").content_hash = ContentHash {};
    EXPECT_FALSE(clean_cached_file_size(view, id(3)).has_value());
    // Node 2 is a folder and has no synced row.
    EXPECT_FALSE(clean_cached_file_size(view, id(2)).has_value());
}

}
}
