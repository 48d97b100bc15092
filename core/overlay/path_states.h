#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/overlay/known_paths.h"
#include "core/overlay/overlay_state.h"
#include "core/model/node.h"
#include "core/util/uuid.h"

// The status table of one synced folder. Paths are relative to the folder: names joined by "/",
// no leading or trailing "/", the empty path for the folder itself. A folder shows the most urgent
// state found anywhere below it; per-folder counters make that one lookup instead of a subtree walk.
namespace drive {

// Hashes std::string keys and std::string_view probes alike, so lookups never allocate.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view> {}(path); }
};

template<typename Value>
using PathMap = std::unordered_map<std::string, Value, PathHash, std::equal_to<>>;

// Counter k is the number of paths below a folder, at any depth, whose explicit state is
// Syncing + k (syncing, waiting, read_only, conflict, error).
using StateCounters = std::array<uint32_t, 5>;

// Calls `visit` with every proper prefix of `path` at a "/" boundary, nearest first, ending with
// the empty path. The empty path has none. The views point into `path`.
template<typename Visit>
void for_each_ancestor(std::string_view path, Visit&& visit)
{
    if (path.empty())
        return;
    for (size_t end = path.size(); end > 0;) {
        size_t slash = path.rfind('/', end - 1);
        if (slash == std::string_view::npos || slash == 0)
            break;
        visit(path.substr(0, slash));
        end = slash;
    }
    visit(std::string_view());
}

class PathStates {
public:
    // Stores `state` as the path's explicit state, or removes it when `state` is absent, and keeps
    // the ancestors' counters equal to a recount. O(depth).
    void set_state(std::string_view path, std::optional<OverlayState> state);

    // Replaces every explicit state at once and recounts the folders: one lookup per path instead
    // of one per ancestor.
    void assign_explicit(PathMap<OverlayState> states);

    // What the file manager shows for `path`: nothing for a path that is neither known nor holds
    // an explicit state (the empty path is always known). Otherwise the explicit state, or
    // Excluded inside an excluded folder, or Synced; raised by the most urgent state below it,
    // except that an excluded path shows only a conflict or an error from below. O(depth).
    std::optional<OverlayState> state_of(std::string_view path) const;

    // True when `path` or one of its ancestors is an excluded folder. An excluded drive root ("")
    // therefore covers every path of the drive.
    bool is_excluded(std::string_view path) const;

    // The paths, ascending by bytes, whose state_of differs between the tables. Nothing when the
    // excluded folders differ (every path may have changed: the caller resets instead), and
    // nothing when more than `limit` paths changed. A path dropped from `known` without an explicit
    // state is not listed: it no longer exists on disk.
    static std::optional<std::vector<std::string>> diff(PathStates const& old_table, PathStates const& new_table,
        size_t limit = std::numeric_limits<size_t>::max());

    PathMap<OverlayState> const& explicit_states() const { return m_explicit; }
    PathMap<StateCounters> const& folder_counts() const { return m_folder_counts; }

    KnownPaths& known() { return m_known; }
    KnownPaths const& known() const { return m_known; }
    std::set<std::string, std::less<>>& excluded_folders() { return m_excluded_folders; }
    std::set<std::string, std::less<>> const& excluded_folders() const { return m_excluded_folders; }

private:
    PathMap<OverlayState> m_explicit;
    // Entries whose counters are all zero are removed, so an entry means "something below".
    PathMap<StateCounters> m_folder_counts;
    KnownPaths m_known;
    std::set<std::string, std::less<>> m_excluded_folders;
};

}
