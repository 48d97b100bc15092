/*
 * Keeps the explicit state of each path and, per folder, how many paths below it hold each counted
 * state. set_state adjusts the counters of the ancestors one change at a time, while
 * assign_explicit rebuilds them in bulk; both must leave m_folder_counts equal to a recount,
 * because state_of reads it without looking at descendants. diff compares two whole tables by
 * calling state_of only on paths whose answer can differ.
 */
#include "core/overlay/path_states.h"

#include <algorithm>
#include <unordered_set>

namespace drive {

namespace {

size_t counter_index(OverlayState state)
{
    // Waiting gives 1 and Error gives 4, the last slot. Callers test is_counted_state first, as a
    // state below Syncing would wrap to a huge index.
    return static_cast<size_t>(state) - static_cast<size_t>(OverlayState::Syncing);
}

// The nearest ancestor of a non-empty path, as for_each_ancestor gives it first.
std::string_view parent_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return {};
    return path.substr(0, slash);
}

std::optional<OverlayState> highest_counted(StateCounters const& counters)
{
    // The test comes before the decrement, so the unsigned index runs from 4 down to 0 and stops;
    // counters { 1, 0, 2, 0, 0 } give ReadOnly from k = 2.
    for (size_t k = counters.size(); k-- > 0;) {
        if (counters[k] > 0)
            return static_cast<OverlayState>(static_cast<size_t>(OverlayState::Syncing) + k);
    }
    return std::nullopt;
}

}

void PathStates::set_state(std::string_view path, std::optional<OverlayState> state)
{
    auto it = m_explicit.find(path);
    std::optional<OverlayState> old_state;
    if (it != m_explicit.end())
        old_state = it->second;
    // Also ends the removal of a path that holds no state, so the erase at the bottom gets a valid
    // iterator.
    if (old_state == state)
        return;

    if (old_state && is_counted_state(*old_state)) {
        size_t k = counter_index(*old_state);
        for_each_ancestor(path, [&](std::string_view ancestor) {
            auto entry = m_folder_counts.find(ancestor);
            if (entry == m_folder_counts.end())
                return;
            // The counters are unsigned: taking one from zero would wrap to 4294967295.
            if (entry->second[k] > 0)
                --entry->second[k];
            if (std::ranges::all_of(entry->second, [](uint32_t count) { return count == 0; }))
                m_folder_counts.erase(entry);
        });
    }
    if (state && is_counted_state(*state)) {
        size_t k = counter_index(*state);
        for_each_ancestor(path, [&](std::string_view ancestor) {
            auto entry = m_folder_counts.find(ancestor);
            if (entry == m_folder_counts.end())
                entry = m_folder_counts.emplace(std::string(ancestor), StateCounters {}).first;
            ++entry->second[k];
        });
    }

    // Last, because `path` may view the key being erased.
    if (!state)
        m_explicit.erase(it);
    else if (it != m_explicit.end())
        it->second = *state;
    else
        m_explicit.emplace(std::string(path), *state);
}

void PathStates::assign_explicit(PathMap<OverlayState> states)
{
    // Stored before counting, since by_parent keeps views into the keys of m_explicit.
    m_explicit = std::move(states);
    m_folder_counts.clear();

    // Count each path once at its parent, then hand every parent's counts up its own chain; a
    // drive has far fewer folders than paths.
    std::unordered_map<std::string_view, StateCounters> by_parent;
    for (auto const& [path, state] : m_explicit) {
        // The empty path has no ancestor, and parent_of would count it below itself.
        if (!is_counted_state(state) || path.empty())
            continue;
        ++by_parent[parent_of(path)][counter_index(state)];
    }
    for (auto const& [parent, counts] : by_parent) {
        auto add = [&](std::string_view folder) {
            auto entry = m_folder_counts.find(folder);
            if (entry == m_folder_counts.end())
                entry = m_folder_counts.emplace(std::string(folder), StateCounters {}).first;
            for (size_t k = 0; k < counts.size(); ++k)
                entry->second[k] += counts[k];
        };
        // With a/b/c and a/b/d both in Error, by_parent holds 2 for a/b, and that 2 is added to
        // a/b, a and the root. An empty parent has no ancestors, so the root is added once.
        add(parent);
        for_each_ancestor(parent, add);
    }
}

bool PathStates::is_excluded(std::string_view path) const
{
    if (m_excluded_folders.empty())
        return false;
    if (m_excluded_folders.contains(path))
        return true;
    bool excluded = false;
    for_each_ancestor(path, [&](std::string_view ancestor) {
        if (!excluded && m_excluded_folders.contains(ancestor))
            excluded = true;
    });
    return excluded;
}

std::optional<OverlayState> PathStates::state_of(std::string_view path) const
{
    auto explicit_entry = m_explicit.find(path);
    bool has_explicit = explicit_entry != m_explicit.end();
    // Counters alone do not make a folder known: with a state only on ghost/file, ghost shows
    // nothing.
    if (!has_explicit && !path.empty() && !m_known.contains(path))
        return std::nullopt;

    OverlayState base = has_explicit ? explicit_entry->second
        : is_excluded(path)          ? OverlayState::Excluded
                                     : OverlayState::Synced;
    auto counts = m_folder_counts.find(path);
    if (counts == m_folder_counts.end())
        return base;
    auto aggregate = highest_counted(counts->second);
    if (!aggregate)
        return base;
    // Urgency is the numeric order of OverlayState, so a folder's own Conflict outlasts a Syncing
    // below it, and its own Syncing gives way to an Error.
    if (base != OverlayState::Excluded)
        return std::max(base, *aggregate);
    return *aggregate >= OverlayState::Conflict ? *aggregate : OverlayState::Excluded;
}

std::optional<std::vector<std::string>> PathStates::diff(PathStates const& old_table, PathStates const& new_table,
    size_t limit)
{
    if (old_table.m_excluded_folders != new_table.m_excluded_folders)
        return std::nullopt;

    // Every candidate is a key of one of the tables or a prefix of one, so views suffice.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> changed;
    bool over_limit = false;
    auto consider = [&](std::string_view path) {
        if (over_limit || !seen.insert(path).second)
            return;
        if (old_table.state_of(path) != new_table.state_of(path)) {
            changed.push_back(path);
            // Six changes against a limit of 5 set the flag; against a limit of 6 they do not.
            over_limit = changed.size() > limit;
        }
    };
    auto consider_with_ancestors = [&](std::string_view path) {
        consider(path);
        for_each_ancestor(path, consider);
    };

    size_t kept = 0; // paths of the old explicit states that the new ones hold too
    for (auto const& [path, state] : new_table.m_explicit) {
        auto old_entry = old_table.m_explicit.find(path);
        if (old_entry != old_table.m_explicit.end())
            ++kept;
        if (old_entry == old_table.m_explicit.end() || old_entry->second != state)
            consider_with_ancestors(path);
        if (over_limit)
            return std::nullopt;
    }
    // Equal numbers mean that no old path is gone, so the second pass can be skipped. With old {
    // a, b } and new { b, c }, kept is 1 of 2 and the pass finds a.
    if (kept != old_table.m_explicit.size()) {
        for (auto const& [path, state] : old_table.m_explicit) {
            if (!new_table.m_explicit.contains(path))
                consider_with_ancestors(path);
            if (over_limit)
                return std::nullopt;
        }
    }
    // A newly known path without an explicit state adds nothing to the counters, so its ancestors
    // need no check.
    new_table.m_known.for_each_missing_from(old_table.m_known, consider);
    if (over_limit)
        return std::nullopt;

    std::ranges::sort(changed);
    return std::vector<std::string>(changed.begin(), changed.end());
}

}
