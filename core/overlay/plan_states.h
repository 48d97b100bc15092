#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/overlay/node_paths.h"
#include "core/overlay/overlay_input.h"
#include "core/overlay/path_states.h"
#include "core/model/node.h"
#include "core/model/op.h"
#include "core/util/uuid.h"

// Turns the sync state of one full-sync drive into its status table. A pure function of its
// inputs: the runner builds the table on its own thread and hands it to Overlay::apply_plan.
namespace drive {

// What the runner knows beyond the store.
struct PlanContext {
    std::set<std::string> problem_paths; // paths with a recorded problem
    std::set<Uuid> conflict_ids;         // nodes the service reports as conflicts
    bool blocked = false;                // no operation can proceed now (paused, offline, ...)
    bool uploads_paused = false;         // the storage quota is full
    bool read_only_block = false;        // the service refused a write
};

// An operation whose next attempt lies further ahead than this shows "waiting".
inline constexpr int64_t waiting_threshold_ms = 1000;

// The non-template body of plan_states; feed it the index, then finish.
class StatePlanner {
public:
    // `excluded_ids` are the nodes of the drive's pins of kind excluded.
    StatePlanner(Uuid const& root_id, NodeMap const& local, NodeMap const& synced, std::span<Uuid const> excluded_ids,
        size_t index_size);

    void add_index_entry(std::string_view path, Uuid const& id, NodeKind kind, bool is_conflict_copy);
    // One operation beside those finish takes: for work planned but not queued yet.
    void add_operation(PendingOp const& pending, PlanContext const& context, int64_t now);

    PathStates finish(std::span<PendingOp const> operations, PlanContext const& context, int64_t now) &&;

private:
    void propose(std::string path, OverlayState state);
    std::optional<std::string> operation_path(Op const& op);
    OverlayState operation_state(PendingOp const& pending, PlanContext const& context, int64_t now) const;

    NodePaths m_local_paths;
    NodePaths m_synced_paths;
    PathStates m_states;
    KnownPathsBuilder m_known;
    PathMap<OverlayState> m_proposals; // a second proposal for a path keeps the higher state
};

// The drive's status table. `index` maps relative paths to entries with `id`, `kind` and an
// optional `conflict_of` (OverlayIndex, or the store's local index as it is). `excluded_ids` are
// the node ids of the pins of kind excluded; `operations` every queued operation in any state.
template<typename IndexMap>
PathStates plan_states(Uuid const& root_id, NodeMap const& local, NodeMap const& synced, IndexMap const& index,
    std::span<Uuid const> excluded_ids, std::span<PendingOp const> operations, PlanContext const& context, int64_t now)
{
    StatePlanner planner(root_id, local, synced, excluded_ids, index.size());
    for (auto const& [path, entry] : index)
        planner.add_index_entry(path, entry.id, entry.kind, entry.conflict_of.has_value());
    return std::move(planner).finish(operations, context, now);
}

// The problem marks a new full scan has made obsolete: the paths of `problems` (a map from path to
// an entry with a `message`, in its own order) whose message is exactly "unreadable" and that the
// scan no longer lists among `scan_unreadable`.
template<typename ProblemMap>
std::vector<std::string> resolved_unreadable_paths(ProblemMap const& problems,
    std::span<std::string const> scan_unreadable)
{
    std::vector<std::string> resolved;
    std::unordered_set<std::string_view> still_unreadable;
    bool scan_indexed = false;
    for (auto const& [path, problem] : problems) {
        if (problem.message != "unreadable")
            continue;
        if (!scan_indexed) {
            still_unreadable.insert(scan_unreadable.begin(), scan_unreadable.end());
            scan_indexed = true;
        }
        if (!still_unreadable.contains(path))
            resolved.emplace_back(path);
    }
    return resolved;
}

// The same selection under the name the runner's scan step uses.
template<typename ProblemMap>
std::vector<std::string> stale_unreadable_paths(ProblemMap const& problems, std::span<std::string const> scan_unreadable)
{
    return resolved_unreadable_paths(problems, scan_unreadable);
}

}
