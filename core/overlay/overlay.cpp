/*
 * Keeps a table of path states for each drive folder and collects what changed until a consumer
 * takes it. A writer updates m_roots under the roots lock, releases it and only then takes the
 * pending lock, so the two are not held together. As the table changes before the signal, a
 * consumer that wakes and calls state_of sees that change or a newer one. The pending side carries
 * paths and flags but no states, which lets repeated changes to one path merge.
 */
#include "core/overlay/overlay.h"

#include <thread>
#include <utility>

namespace drive {

void Overlay::add_root(Uuid const& namespace_id, std::string folder)
{
    Root replaced; // released after the lock
    {
        std::unique_lock lock(m_roots_lock);
        auto it = m_roots.find(namespace_id);
        if (it != m_roots.end()) {
            if (same_local_path(it->second.folder, folder))
                return;
            replaced = std::exchange(it->second, Root { std::move(folder), {} });
        } else {
            m_roots.emplace(namespace_id, Root { std::move(folder), {} });
        }
    }
    mark_roots_changed();
}

void Overlay::remove_root(Uuid const& namespace_id)
{
    // The node handle takes the entry out of the map without destroying it, so a large table is
    // freed at the end of the function, after the lock.
    decltype(m_roots)::node_type removed;
    {
        std::unique_lock lock(m_roots_lock);
        removed = m_roots.extract(namespace_id);
    }
    if (removed)
        mark_roots_changed();
}

void Overlay::clear()
{
    decltype(m_roots) removed;
    {
        std::unique_lock lock(m_roots_lock);
        removed.swap(m_roots);
    }
    if (!removed.empty())
        mark_roots_changed();
}

std::vector<std::string> Overlay::roots() const
{
    std::shared_lock lock(m_roots_lock);
    std::vector<std::string> folders;
    folders.reserve(m_roots.size());
    for (auto const& [id, root] : m_roots)
        folders.push_back(root.folder);
    return folders;
}

void Overlay::apply_plan(Uuid const& namespace_id, PathStates states)
{
    PathStates previous; // a whole drive's table: freed after the lock
    std::optional<std::vector<std::string>> changed;
    std::string folder;
    {
        std::unique_lock lock(m_roots_lock);
        auto it = m_roots.find(namespace_id);
        if (it == m_roots.end())
            return;
        // More changes than the pending set holds would end in a reset anyway; stop counting there.
        changed = PathStates::diff(it->second.states, states, pending_path_limit);
        previous = std::exchange(it->second.states, std::move(states));
        // Copied because the root may be replaced or removed as soon as the lock is released.
        folder = it->second.folder;
    }
    queue_paths(folder, changed);
}

void Overlay::record_issue(Uuid const& namespace_id, std::string_view path, std::optional<OverlayState> state,
    OverlayWriteSet const& write_set)
{
    std::vector<std::string> changed;
    std::string folder;
    {
        std::unique_lock lock(m_roots_lock);
        auto it = m_roots.find(namespace_id);
        if (it == m_roots.end())
            return;
        PathStates& table = it->second.states;

        // Views into the caller's texts, which outlive this block.
        std::map<std::string_view, std::optional<OverlayState>> before;
        // Keeps the first state seen for a path, so ancestors shared by several entries are looked
        // up once. Every call must come before the table is edited, or the comparison at the end
        // would miss changes.
        auto note = [&](std::string_view candidate) {
            if (!before.contains(candidate))
                before.emplace(candidate, table.state_of(candidate));
        };
        // A folder's state also reflects what lies below it, so a change to one path can change
        // each folder above it, up to the root.
        auto note_with_ancestors = [&](std::string_view candidate) {
            note(candidate);
            for_each_ancestor(candidate, note);
        };
        note_with_ancestors(path);
        for (auto const& removed : write_set.index_deletes)
            note_with_ancestors(removed);
        for (auto const& entry : write_set.index_puts)
            note_with_ancestors(entry.path);

        // Deletes go before puts, so a path named in both lists ends up known.
        for (auto const& removed : write_set.index_deletes) {
            table.known().erase(removed);
            table.set_state(removed, std::nullopt);
        }
        for (auto const& entry : write_set.index_puts)
            table.known().insert_or_assign(entry.path, KnownPath { entry.id, entry.kind });
        // Set before the conflict marks, so a conflict copy at `path` itself still ends as
        // Conflict even when `state` is empty.
        table.set_state(path, state);
        for (auto const& entry : write_set.index_puts) {
            if (entry.conflict_of)
                table.set_state(entry.path, OverlayState::Conflict);
        }

        // Only net differences count: a path that was removed and put back with the same resulting
        // state is not queued.
        for (auto const& [candidate, old_state] : before) {
            if (table.state_of(candidate) != old_state)
                changed.emplace_back(candidate);
        }
        folder = it->second.folder;
    }
    queue_paths(folder, changed);
}

std::optional<OverlayState> Overlay::state_of(std::string_view absolute_path) const
{
    std::shared_lock lock(m_roots_lock);
    Root const* chosen = nullptr;
    std::string relative;
    for (auto const& [id, root] : m_roots) {
        auto inside = overlay_relative_path(root.folder, absolute_path);
        if (!inside)
            continue;
        // The longest folder is the innermost; on a tie the later namespace wins.
        if (!chosen || root.folder.size() >= chosen->folder.size()) {
            chosen = &root;
            relative = std::move(*inside);
        }
    }
    if (!chosen)
        return std::nullopt;
    // There is no fallback to an outer root: a path unknown to the innermost table has no state,
    // even if an outer table knows it.
    return chosen->states.state_of(relative);
}

std::optional<OverlayChanges> Overlay::wait_changes(std::chrono::milliseconds timeout)
{
    // Fixed once, so spurious wake-ups do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_pending_lock);
    while (m_changed_paths.empty() && !m_roots_changed && !m_needs_reset) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        m_pending_changed.wait_until(lock, deadline);
    }
    // Writers need this lock to queue, so it is released for the pause and their changes join the
    // same batch.
    lock.unlock();
    std::this_thread::sleep_for(batch_pause);
    lock.lock();

    OverlayChanges changes;
    auto paths = std::exchange(m_changed_paths, {});
    changes.roots_changed = std::exchange(m_roots_changed, false);
    changes.needs_reset = std::exchange(m_needs_reset, false);
    lock.unlock();
    if (!changes.needs_reset) {
        changes.changed_paths.reserve(paths.size());
        // Set elements are const in place; extracting the node allows the string to be moved out,
        // and starting from the front keeps the order.
        while (!paths.empty())
            changes.changed_paths.push_back(std::move(paths.extract(paths.begin()).value()));
    }
    return changes;
}

void Overlay::queue_paths(std::string const& folder, std::optional<std::vector<std::string>> const& relative_paths)
{
    // An empty list means no change and wakes nobody, whereas a missing list means the changes
    // cannot be listed and asks for a reset.
    if (relative_paths && relative_paths->empty())
        return;
    std::lock_guard lock(m_pending_lock);
    if (!relative_paths) {
        m_needs_reset = true;
        drop_paths_over_limit_locked();
    } else {
        for (auto const& relative : *relative_paths) {
            m_changed_paths.insert(overlay_absolute_path(folder, relative));
            // The set merges duplicates, so only distinct paths count: 512 are kept, and the 513th
            // empties the set.
            if (m_changed_paths.size() > pending_path_limit) {
                // The rest would be dropped with these.
                drop_paths_over_limit_locked();
                break;
            }
        }
    }
    m_pending_changed.notify_all();
}

void Overlay::mark_roots_changed()
{
    std::lock_guard lock(m_pending_lock);
    m_roots_changed = true;
    drop_paths_over_limit_locked();
    m_pending_changed.notify_all();
}

// The caller must hold m_pending_lock.
void Overlay::drop_paths_over_limit_locked()
{
    if (m_changed_paths.size() > pending_path_limit) {
        m_changed_paths.clear();
        m_needs_reset = true;
    }
}

}
