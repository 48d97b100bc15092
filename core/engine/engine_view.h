#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine_scope.h"
#include "core/model/node.h"
#include "core/store/snapshot.h"
#include "core/util/uuid.h"

namespace drive {

// The engine's in-memory copy of committed store state. Changed only after a commit succeeded
// or from a fresh load, so it never shows work that was not written.
struct EngineView {
    Uuid root_id;       // the drive root's node id, also the namespace id
    int64_t cursor = 0; // change-feed position last loaded or committed; 0: none known
    NodeMap remote;
    NodeMap local;
    NodeMap synced;
    LocalIndex index;
    PinMap pins;

    NodeMap& tree(Tree which) { return which == Tree::Remote ? remote : which == Tree::Local ? local : synced; }
    NodeMap const& tree(Tree which) const { return which == Tree::Remote ? remote : which == Tree::Local ? local : synced; }
};

// What the path helpers read.
using TreeView = EngineView;

// Cursor, pins, and the trees and index when the snapshot holds them; the root id stays.
void view_refresh(EngineView& view, StoreSnapshot const& snapshot);
// The write-set's four lists in scope order; node deletes ignore versions, node puts keep the
// remote version rule.
void view_apply_write_set(EngineView& view, WriteSet const& write_set);

// node_path in the view's local tree.
std::optional<std::string> local_node_path(TreeView const& view, Uuid const& id);
// The local path a child named `name` of `parent` has: absent without a parent, when the parent
// has no local path, or when `name` fails is_valid_name (a name holding "/" must never land on
// another node's path).
std::optional<std::string> child_path(TreeView const& view, std::optional<Uuid> const& parent, std::string_view name);
// The number of "/" in the node's local path, else its remote path; 0 when it has neither.
size_t node_depth(TreeView const& view, Uuid const& id);
// The index entries at `folder` or below it, in path order.
std::vector<LocalIndexEntry const*> index_entries_under(TreeView const& view, std::string_view folder);
// The index entry at the node's local path, or null.
LocalIndexEntry const* index_entry_for_path(TreeView const& view, Uuid const& id);
// The file's indexed size when its local copy is clean: indexed as a file at the node's local
// path, synced, and with the same content hash as the synced node (or neither has one). The
// runner pairs it with its eviction candidate; none when the copy may hold unsynced changes.
std::optional<int64_t> clean_cached_file_size(TreeView const& view, Uuid const& id);

}
