#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/overlay/overlay_input.h"
#include "core/overlay/overlay_path.h"
#include "core/overlay/overlay_state.h"
#include "core/overlay/path_states.h"
#include "core/util/uuid.h"

namespace drive {

// What the relay takes from the model in one wake-up.
struct OverlayChanges {
    std::vector<std::string> changed_paths; // absolute, component order; empty on a reset
    bool roots_changed = false;
    bool needs_reset = false; // every state a client holds may be stale

    friend bool operator==(OverlayChanges const&, OverlayChanges const&) = default;
};

// The status of every path inside the folders of the full-sync drives ("roots"), in memory only.
// Runners feed it (one root each, keyed by namespace id), the sync service clears it, and the
// relay waits for changed paths and asks for their states. Shared by reference count; every
// operation is safe from any thread. Operations on a namespace without a root do nothing.
class Overlay {
public:
    // More pending paths than this are dropped in favour of one reset.
    static constexpr size_t pending_path_limit = 512;
    // The pause after the first change so that a burst is delivered at once.
    static constexpr std::chrono::milliseconds batch_pause { 250 };

    Overlay() = default;
    Overlay(Overlay const&) = delete;
    Overlay& operator=(Overlay const&) = delete;

    // Registers a drive folder with an empty table. The same folder again (component-wise) keeps
    // the table and signals nothing; another folder replaces the root and its table.
    void add_root(Uuid const& namespace_id, std::string folder);
    void remove_root(Uuid const& namespace_id);
    void clear();
    // The root folders in namespace order.
    std::vector<std::string> roots() const;

    // Replaces the root's table with `states` and queues the paths whose state changed (or a
    // reset when the excluded folders changed). The old table is released outside the lock.
    void apply_plan(Uuid const& namespace_id, PathStates states);

    // Sets (or, without a state, clears) the explicit state of `path`, after applying the
    // local-index changes of `write_set`: removed paths leave `known` and lose their explicit
    // state, put entries become known, and put conflict copies show "conflict".
    void record_issue(Uuid const& namespace_id, std::string_view path, std::optional<OverlayState> state,
        OverlayWriteSet const& write_set);

    // The state of an absolute path, resolved in the innermost root that contains it. Nothing
    // outside every root, for "." or ".." components and for text that is not UTF-8.
    std::optional<OverlayState> state_of(std::string_view absolute_path) const;

    // Waits up to `timeout` for something pending; then pauses `batch_pause` and takes it all.
    // Nothing when the time-out passes first.
    std::optional<OverlayChanges> wait_changes(std::chrono::milliseconds timeout);

private:
    struct Root {
        std::string folder;
        PathStates states;
    };

    // Each runs after the roots lock is released; they take only the pending lock.
    void queue_paths(std::string const& folder, std::optional<std::vector<std::string>> const& relative_paths);
    void mark_roots_changed();
    void drop_paths_over_limit_locked();

    mutable std::shared_mutex m_roots_lock;
    std::map<Uuid, Root> m_roots; // guarded by m_roots_lock

    std::mutex m_pending_lock;
    std::condition_variable m_pending_changed;
    std::set<std::string, ComponentOrder> m_changed_paths; // guarded by m_pending_lock
    bool m_roots_changed = false;                          // guarded by m_pending_lock
    bool m_needs_reset = false;                            // guarded by m_pending_lock
};

}
