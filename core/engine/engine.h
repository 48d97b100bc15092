#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/model/drive_mode.h"
#include "core/api/api_client.h"
#include "core/engine/engine_scope.h"
#include "core/engine/engine_view.h"
#include "core/planner/conflict_name.h"
#include "core/store/store.h"
#include "core/util/result.h"

// The sync engine of one full-sync drive: every read and write of the drive's state store, each
// one optimistic transaction (load, work on an EngineScope, commit the journal only while the
// store's generation is still the one read), and the in-memory view of committed state.
//
// Owned by the drive's runner and used only on its thread: nothing here takes a lock. No
// operation retries by itself; StoreChanged ("store changed since it was read") means another
// commit came between this operation's load and its commit, and nothing of it was written.
namespace drive {

// What pull_changes did.
struct PullSummary {
    uint64_t changes = 0;  // change records received, the root's included
    uint64_t removed = 0;  // removals journaled
    bool bootstrapped = false;
    friend bool operator==(PullSummary const&, PullSummary const&) = default;
};

// One op's result for record_op_results; the set is borrowed for the call.
struct OpResultRecord {
    Uuid id;
    WriteSet const* write_set = nullptr;
};

// A content transfer a plan asked for but left out of the queue: enough of it to count it and
// to show it on its file. Seventeen bytes: a first sync of a large drive leaves out most files.
struct LeftOutOp {
    Uuid node_id;
    uint8_t kind = 0; // the Op variant index
};

// The content transfers the last plan left out of the queue; each is planned again, and queued,
// by a later plan once the queue has room.
struct PlanBacklog {
    uint64_t uploads = 0;       // op_sends_content
    uint64_t downloads = 0;     // op_receives_content
    uint64_t remote_writes = 0; // op_writes_remote
    std::vector<LeftOutOp> ops;
    // The place of each file still to be created here, which has no path of its own yet: node
    // id, parent id and name, ascending by node id.
    std::vector<std::tuple<Uuid, std::optional<Uuid>, std::string>> places;

    // An op of the item's variant on its node, with no other content than its place: for
    // showing it only.
    Op stand_in(LeftOutOp const& item) const;
};

class Engine {
public:
    // The view starts empty with cursor 0; call refresh_snapshot before the first cycle. The root
    // id is the store's namespace id. `mode` decides which pins plan_and_queue keeps to.
    // Without `api` the remote operations fail with InvalidValue; everything else works.
    Engine(Store store, std::shared_ptr<ApiClient> api, ConflictNameContext conflict_names, DriveMode mode = DriveMode::Full);
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;
    Engine(Engine&&) = default;
    Engine& operator=(Engine&&) = default;

    EngineView const& view() const { return m_view; }
    // False after a plan failed to load the trees it took from the view and could not read
    // them back either: refresh_snapshot before the view is used again.
    bool view_complete() const { return m_view_complete; }
    Store& store() { return m_store; }
    ConflictNameContext const& conflict_names() const { return m_conflict_names; }
    // The runner refreshes the device name and date at the start of every cycle.
    void set_conflict_names(ConflictNameContext names) { m_conflict_names = std::move(names); }
    bool bootstrap_done() const { return m_bootstrap_done; }
    DriveMode mode() const { return m_mode; }

    // The transaction frame: load (with trees when asked), run `work` on the scope, commit the
    // journal unless it is empty. An error of the work commits nothing.
    Result<void> transact(bool load_trees, std::function<Result<void>(EngineScope&)> const& work);

    // The queue (loads without trees).
    // Claims up to `limit` due ops, at most one per node, earliest next_attempt_at first.
    Result<std::vector<PendingOp>> claim_due_ops(int64_t now, uint32_t limit);
    // Removes the in-flight op, flags its node's pending ops for re-planning and records the
    // write-set; the view gets the write-set after the commit. NotFound "pending op <id>",
    // InvalidValue "op <id> is not in flight".
    Result<void> complete_op(Uuid const& id, WriteSet const& write_set);
    // As complete_op without the state check, adding the transfer to the statistics.
    Result<void> record_op_result(Uuid const& id, WriteSet const& write_set);
    // Several results, in their order, in one transaction: all are recorded or none.
    Result<void> record_op_results(std::span<OpResultRecord const> results);
    // An op's effect found in place although its record was lost (the runner was killed between
    // the two): records the write-set as the op's result would have, and removes the op when
    // it is still queued.
    Result<void> record_found_effect(Uuid const& id, WriteSet const& write_set);
    // The op waits for its back-off as unresolved; returns its new next_attempt_at.
    Result<int64_t> record_op_failure(Uuid const& id, std::string const& message, int64_t now);
    Result<void> defer_op(Uuid const& id, int64_t at, std::string const& message);
    // At runner start: every in-flight op of an earlier run becomes unresolved.
    Result<uint64_t> mark_in_flight_unresolved();
    // Makes every waiting op due at `now`.
    Result<uint64_t> retry_due_now(int64_t now);
    // The earliest time a waiting op could be claimed; none when nothing waits. No commit.
    Result<std::optional<int64_t>> next_retry_at();
    // Copies of every queued op by created_at, then id. No commit.
    Result<std::vector<PendingOp>> list_pending_ops();
    // Shows `visit` every queued op in id order, without copying or sorting them: for callers
    // that only count, once per batch, where a sorted copy of a large queue costs more than the
    // batch. `visit` must not call back into the engine. No commit.
    Result<void> visit_pending_ops(std::function<void(PendingOp const&)> const& visit);
    // The view's pins become the store's. No commit.
    Result<void> refresh_pins();

    // The remote tree.
    // The view becomes the store's cursor, trees, index and pins.
    Result<void> refresh_snapshot();
    // Reads the change feed from the view's cursor and commits it page by page; bootstraps when
    // no cursor is known, and once more when the feed answers 410.
    Result<PullSummary> pull_changes();
    // Replaces the remote tree by the service's snapshot, in one transaction after every page
    // was read.
    Result<void> bootstrap_snapshot();

    // Runner mode 2: rebuilds the remote tree from the pinned nodes and their subtrees, without
    // the feed; a vanished pinned node or folder (404) is left out. Returns the number of tree
    // changes written.
    Result<uint64_t> fetch_children();

    // Records what a scan found that differs from the view; returns the number of differences.
    // The view takes the scan's nodes and index over: a caller that is done with them moves
    // them in, so a large drive is not held twice over. With `folder`, the identity of the
    // folder scanned is recorded in the same transaction.
    Result<uint64_t> record_scan(std::vector<NodeState> nodes, LocalIndex index, std::optional<FolderIdentity> folder = std::nullopt);
    // Takes a scan of a folder that is not the one the drive synced (a copy put back from a
    // backup) as a first sync's: the synced tree is forgotten, the local tree and index become
    // the scan's (made against an empty index, so every item is new), and `folder` is recorded,
    // in one transaction. With no synced state left, the plans that follow delete nothing on
    // either side: what both sides hold alike is adopted, a file that differs is kept on both
    // as a conflict copy, and what only one side holds goes to the other.
    Result<void> restart_from_scan(std::vector<NodeState> nodes, LocalIndex index, FolderIdentity const& folder);

    // Plans from the stored trees and queues the plan; returns the number of ops planned.
    // The unresolved ops in `unsettled` stay queued even when the plan no longer asks for them:
    // transfers of an earlier run whose effect may have happened without its record, which
    // only a later refresh of the remote tree or a later scan can still find and record.
    //
    // Content transfers are queued only until the plan holds max(transfer_floor, nodes / 16) of
    // them ready to claim (queued before or now); the rest go to backlog(). A queued op is a
    // few hundred bytes twice over (the queue and its journal), so a first sync of a large
    // drive would otherwise hold one per file at once. Every other op is queued whole: the
    // transfers wait for the folders, moves and deletions, never the other way round. When
    // anything was left out, at least one op is ready to claim, so the queue runs dry and the
    // next plan takes the rest.
    Result<uint64_t> plan_and_queue(int64_t now, std::set<Uuid> const& unsettled = {});
    // What the last successful plan left out of the queue; empty before the first.
    PlanBacklog const& backlog() const { return m_backlog; }
    static constexpr uint64_t default_transfer_floor = 2048;
    // Tests lower it to see the backlog at work on a small drive; at least 1.
    void set_transfer_floor(uint64_t floor) { m_transfer_floor = std::max<uint64_t>(floor, 1); }

    // Imports and evictions: the write-set plus the instance's pin, import, discard and queue
    // changes in one transaction; then the view gets the write-set and the store's pins.
    Result<void> commit_eviction(WriteSet const& write_set, std::vector<Uuid> const& ids);
    Result<void> finish_import(WriteSet const& write_set, Import const& import, int64_t now);
    Result<void> reject_import(WriteSet const& write_set, Import const& import);
    Result<void> commit_discard(WriteSet const& write_set, std::vector<Uuid> const& subtree_ids,
        std::optional<Import> const& import, Uuid const& node_id);

private:
    // Loads through the queue cache: the queue is re-read only when another commit came since.
    // `with_index` false leaves the index out of a load with trees.
    Result<EngineScope> load_scope(bool load_trees, bool with_index = true);
    // Commits the journal, then `rows` when given, unless both are empty, and keeps the queue
    // for the next load.
    Result<void> commit(EngineScope scope, StoreRows const* rows = nullptr);
    // After a read-only use of a scope.
    void keep_queue(EngineScope& scope);
    Result<void> record_commit(WriteSet const& write_set, std::function<void(EngineScope&)> const& extra);
    // One page of the feed in its own transaction; returns its removals.
    Result<uint64_t> commit_change_page(RemoteChangePage const& page);

    Store m_store;
    std::shared_ptr<ApiClient> m_api;
    ConflictNameContext m_conflict_names;
    EngineView m_view;
    bool m_view_complete = true; // see view_complete
    std::optional<QueueCache> m_queue; // the queue as of its generation; none after any failure
    bool m_bootstrap_done = false;
    DriveMode m_mode = DriveMode::Full;
    PlanBacklog m_backlog;
    uint64_t m_transfer_floor = default_transfer_floor;
};

// The queued imports and the discarded node ids, in store order; one load, no commit.
Result<std::pair<std::vector<Import>, std::vector<Uuid>>> list_imports(Store& store);
inline Result<std::pair<std::vector<Import>, std::vector<Uuid>>> list_imports(Engine& engine) { return list_imports(engine.store()); }

// Keep-set builders of planning.
std::set<Uuid> collect_ids(PinMap const& pins);
std::set<Uuid> collect_subtree_ids(Uuid const& root_id, NodeMap const& remote, NodeMap const& local,
    std::vector<Uuid> const& pinned, std::vector<Uuid> const& cached);
// The folder selection: every node outside the excluded folders, and a node that the user moved
// on this computer out of an excluded folder to a place outside every excluded one.
std::set<Uuid> selective_keep_ids(Uuid const& root_id, NodeMap const& remote, NodeMap const& local, NodeMap const& synced,
    std::set<Uuid> const& excluded);

}
