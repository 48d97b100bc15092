/*
 * Carries out one planned op on the disk, on the service or on both, and answers with the rows to
 * change. The op is dispatched by its type to a function that checks the view and often the disk
 * again, since both may have moved on since planning, then acts, then builds a WriteSet. The view
 * is only read; changes to the local, remote and synced trees and to the index travel in the set.
 * When a condition doesn't hold, the op is deferred, with a rescan if the disk no longer matches
 * the view.
 */
#include "core/executor/executor.h"

#include <unordered_map>

#include "core/api/problem_codes.h"
#include "core/executor/download.h"
#include "core/executor/landed_download.h"
#include "core/executor/local_ops.h"
#include "core/executor/upload.h"
#include "core/model/local_path.h"
#include "core/util/overloaded.h"

namespace drive {

namespace {

// Null when the tree doesn't hold the id. The pointer leads into the view's own map, so it must
// not outlive the view.
NodeState const* find_node(NodeMap const& tree, Uuid const& id)
{
    auto found = tree.find(id);
    return found == tree.end() ? nullptr : &found->second;
}

// "a/b.txt" gives "b.txt", and a path without a slash is returned whole.
std::string last_part(std::string_view path)
{
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Failed failed(CoreError error)
{
    return Failed { std::move(error) };
}

Applied applied(WriteSet set)
{
    return Applied { std::move(set) };
}

// Deletes every index entry at or under `path`.
void delete_index_under(WriteSet& set, EngineView const& view, std::string_view path)
{
    for (auto const* entry : index_entries_under(view, path))
        set.delete_index_entry(entry->path);
}

// The path is looked up by id in the view, so it follows the local tree rather than a path fixed
// at planning. `base` is the revision the new content builds on and is absent for a file that goes
// up as new.
UploadRequest upload_request(EngineView const& view, PendingOp const& op, NodeState const& node, Uuid parent,
    std::optional<Uuid> base, std::optional<ConflictOrigin> origin)
{
    return UploadRequest { op.id, local_node_path(view, node.id), node, parent, base, std::move(origin) };
}

ExecOutcome create_remote(ExecContext const& ctx, EngineView const& view, PendingOp const& op, NodeState const& node)
{
    if (!node.parent_id)
        return failed(CoreError::invalid_value("item without parent"));
    // The parent must be known on the service before anything can be created in it, so children
    // wait here until the op for their folder has gone through.
    if (!has_remote_path(view, *node.parent_id))
        return defer("waiting for the folder to reach the server");
    if (node.kind == NodeKind::File) {
        std::optional<ConflictOrigin> origin;
        // conflict_copy and conflict_rename leave these marks in the index. Both fields must be
        // set and the reason must be "edit" or "name"; otherwise the file goes up as an ordinary
        // new one.
        if (auto const* entry = index_entry_for_path(view, node.id); entry && entry->conflict_of && entry->conflict_reason) {
            if (*entry->conflict_reason == "edit")
                origin = ConflictOrigin { *entry->conflict_of, ConflictReason::Edit };
            else if (*entry->conflict_reason == "name")
                origin = ConflictOrigin { *entry->conflict_of, ConflictReason::Name };
        }
        // Noted before `origin` moves into the request. It tells finish_upload whether the file
        // went up with a conflict origin.
        bool clear = origin.has_value();
        auto uploaded = execute_upload(ctx, upload_request(view, op, node, *node.parent_id, std::nullopt, std::move(origin)));
        if (!uploaded)
            return outcome_of(std::move(uploaded.error()));
        return finish_upload(view, node, uploaded->node, clear);
    }
    auto created = ctx.api.create_folder(ctx.namespace_id, ApiCreateFolder { node.id, *node.parent_id, node.name });
    if (!created) {
        // A 404 puts the op back to wait for its parent folder. A 409 instead refreshes the remote
        // tree from the node in the refusal or, without one, from the node under this id.
        if (created.error().has_status(404))
            return defer("waiting for the folder");
        if (created.error().has_status(409))
            return refresh_after_conflict(ctx, created.error(), node.id);
        return failed(created.error());
    }
    WriteSet set;
    // Both trees take the node as the service answered it, not as planned, so they agree on the
    // version and other values it assigned.
    set.put_node(Tree::Remote, created->node);
    set.put_node(Tree::Synced, created->node);
    return applied(std::move(set));
}

// Whether what is at `path` is neither a regular file nor a folder (a link, a FIFO, a device):
// the scan never records such an entry, so no planned op will ever move it out of the way.
Result<bool> special_entry_at(LocalRoot const& root, std::string const& path)
{
    // Such an entry shows as a File with an `mtime_ns` of -1. A path with nothing at it gives
    // false.
    auto metadata = TRY(local_metadata(root.path, path));
    return metadata && metadata->kind == NodeKind::File && metadata->mtime_ns == -1;
}

ExecOutcome create_local(ExecContext const& ctx, EngineView const& view, PendingOp const& op, NodeState const& node)
{
    // The service may hold names no file here can have; waiting would never change that.
    if (!is_valid_windows_name(node.name))
        return defer_stuck("the name cannot be used on this computer");
    auto target = child_path(view, node.parent_id, node.name);
    if (!target)
        return defer("waiting for the folder on disk");
    auto occupied = local_exists(ctx.root, *target);
    if (!occupied)
        return failed(occupied.error());
    // An ordinary file or folder in the way may just be unknown to the local tree yet, so a rescan
    // can record it and let planning take it into account. If the special check itself fails, the
    // entry is treated as ordinary.
    if (*occupied) {
        auto special = special_entry_at(ctx.root, *target);
        if (special && *special)
            return defer_stuck("a link or special file is in the way");
        return defer_rescan("something already exists at that path");
    }
    LocalIndexEntry entry;
    if (node.kind == NodeKind::File) {
        auto temp = execute_download(ctx, DownloadRequest { op.id, *target, node, std::nullopt });
        if (!temp)
            return outcome_of(std::move(temp.error()));
        // The path was free before the transfer, but a file may have appeared while it ran.
        // Checking again just before the rename keeps that file from being replaced by the
        // download.
        auto appeared = local_exists(ctx.root, *target);
        // A failed check and an occupied path both end the op, so the temporary file is removed
        // first and the two cases are told apart afterwards.
        if (!appeared || *appeared) {
            (void)remove_local(ctx.root, *temp, true);
            if (!appeared)
                return failed(appeared.error());
            return defer_rescan("a file appeared at that path");
        }
        // The file reaches its real name only here, after the whole download, so an interrupted
        // transfer leaves nothing half written at the target path.
        if (auto renamed = rename_local(ctx.root, *temp, *target); !renamed) {
            (void)remove_local(ctx.root, *temp, true);
            return failed(renamed.error());
        }
        auto written = written_file_entry(ctx.root, *target, node.id, node.content_hash);
        if (!written)
            return outcome_of(std::move(written.error()));
        entry = std::move(*written);
    } else {
        if (auto made = create_local_dir(ctx.root, *target); !made)
            return failed(made.error());
        entry = folder_index_entry(*target, node.id);
    }
    WriteSet set;
    set.put_index_entry(std::move(entry));
    // The local row carries no revision and version 0, as those values belong to the service. The
    // synced row below keeps them in full.
    auto local = node;
    local.revision_id.reset();
    local.version = 0;
    set.put_node(Tree::Local, std::move(local));
    set.put_node(Tree::Synced, node);
    return applied(std::move(set));
}

ExecOutcome upload(ExecContext const& ctx, EngineView const& view, PendingOp const& op, ops::Upload const& planned)
{
    auto const& node = planned.node;
    std::optional<Uuid> parent;
    // The parent in the remote tree comes before the planned one. If the file was moved here but
    // not yet on the service, its content goes to where the service has it, and the move is left
    // to its own op.
    if (auto const* remote = find_node(view.remote, node.id); remote && remote->parent_id)
        parent = remote->parent_id;
    else
        parent = node.parent_id;
    if (!parent)
        return defer("file is not on the server");
    auto uploaded = execute_upload(ctx, upload_request(view, op, node, *parent, planned.base_revision_id, std::nullopt));
    if (!uploaded)
        return outcome_of(std::move(uploaded.error()));
    return finish_upload(view, node, uploaded->node, false);
}

ExecOutcome download(ExecContext const& ctx, EngineView const& view, PendingOp const& op, NodeState const& node)
{
    auto path = local_node_path(view, node.id);
    if (!path)
        return defer_rescan("file moved before download");
    auto const* local = find_node(view.local, node.id);
    if (!local)
        return defer_rescan("file is gone");
    // The hash both sides last agreed on; it stays empty when the file has no synced row.
    std::optional<ContentHash> expected;
    auto const* synced = find_node(view.synced, node.id);
    if (synced)
        expected = synced->content_hash;
    // Checked before the transfer so that no download is spent on a file edited here since the
    // plan. Such an edit leads to a rescan, and planning then sees both changes.
    auto unchanged = local_file_matches(ctx.root, view.index, *path, expected);
    if (!unchanged)
        return failed(unchanged.error());
    if (!*unchanged)
        return defer_rescan("file changed on this device");
    auto temp = execute_download(ctx, DownloadRequest { op.id, *path, node, *path });
    if (!temp)
        return outcome_of(std::move(temp.error()));
    // Checked a second time because the user may have edited the file during the transfer. Without
    // this the rename below would overwrite that edit with the downloaded content.
    unchanged = local_file_matches(ctx.root, view.index, *path, expected);
    if (!unchanged || !*unchanged) {
        (void)remove_local(ctx.root, *temp, true);
        if (!unchanged)
            return failed(unchanged.error());
        return defer_rescan("file changed on this device");
    }
    if (auto renamed = rename_local(ctx.root, *temp, *path); !renamed) {
        (void)remove_local(ctx.root, *temp, true);
        return failed(renamed.error());
    }
    auto entry = written_file_entry(ctx.root, *path, node.id, node.content_hash);
    if (!entry)
        return outcome_of(std::move(entry.error()));
    // The set is built from the old local and synced rows as well as the new node; `synced` may be
    // null here, while `local` was checked above.
    return applied(downloaded_file_set(std::move(*entry), *local, synced, node));
}

ExecOutcome move_remote(ExecContext const& ctx, EngineView const& view, ops::MoveRemote const& move)
{
    if (!move.parent_id)
        return failed(CoreError::invalid_value("item without parent"));
    if (!has_remote_path(view, *move.parent_id))
        return defer("waiting for the folder to reach the server");
    ApiUpdateNode body;
    // Makes the request conditional: the service refuses with 412 if the node has moved past the
    // version the plan was based on.
    body.if_version = move.if_version;
    // Only what differs from the remote row is sent, so a plain rename leaves `parent_id` unset.
    // Without a remote row there is nothing to compare with and both fields go out.
    if (auto const* remote = find_node(view.remote, move.id)) {
        if (remote->name != move.name)
            body.name = move.name;
        if (remote->parent_id != move.parent_id)
            body.parent_id = move.parent_id;
    } else {
        body.name = move.name;
        body.parent_id = move.parent_id;
    }
    auto moved = ctx.api.update_node(ctx.namespace_id, move.id, body);
    if (!moved) {
        auto const& error = moved.error();
        // The node is gone or has another version, so its present state is fetched and planning
        // can start again from there. The error goes along as the cause in case the fetch shows
        // nothing new.
        if (error.has_status(404) || error.has_status(412))
            return outcome_of(refresh_remote_state(ctx, move.id, error));
        if (error.has_code(problem_code::name_taken))
            return refresh_after_conflict(ctx, error, move.id);
        return failed(error);
    }
    WriteSet set;
    auto const& stored = moved->node;
    set.put_node(Tree::Remote, stored);
    // Only name, parent and version are copied into the synced row. Its content fields stay as
    // last synced, so that new content in the service's answer still stands out as a difference to
    // be downloaded. An item without a synced row gets none.
    if (auto const* synced = find_node(view.synced, move.id)) {
        auto updated = *synced;
        updated.name = stored.name;
        updated.parent_id = stored.parent_id;
        updated.version = stored.version;
        set.put_node(Tree::Synced, std::move(updated));
    }
    return applied(std::move(set));
}

ExecOutcome move_local(ExecContext const& ctx, EngineView const& view, ops::MoveLocal const& move)
{
    auto const* local = find_node(view.local, move.id);
    auto old_path = local_node_path(view, move.id);
    if (!local || !old_path)
        return defer_rescan("item is gone");
    // The service may rename an item to a name no file here can have; waiting would never
    // change that, and the item stays where it is.
    if (!is_valid_windows_name(move.name))
        return defer_stuck("the name cannot be used on this computer");
    auto new_path = child_path(view, move.parent_id, move.name);
    if (!new_path)
        return defer("waiting for the folder on disk");
    // The added slash limits this to real descendants: moving "a/b" to "a/b/c" is refused, while
    // "a/b" to "a/bc" goes on.
    if (new_path->starts_with(*old_path + "/"))
        return failed(CoreError::invalid_value("cannot move a folder into itself"));
    auto exists = local_exists(ctx.root, *old_path);
    if (!exists)
        return failed(exists.error());
    if (!*exists)
        return defer_rescan("item is gone");
    // On a disk that ignores case, renaming "Docs" to "docs" would find the item itself at the new
    // path and wait for it to go away. The check is therefore skipped for such a rename and for an
    // unchanged path.
    if (*old_path != *new_path && !differs_only_in_case(*old_path, *new_path)) {
        auto occupied = local_exists(ctx.root, *new_path);
        if (!occupied)
            return failed(occupied.error());
        if (*occupied)
            return defer_rescan("something already exists at the new path");
    }
    // A file edited since the last scan is not moved until a rescan has recorded the edit. The
    // expected hash comes from the index entry at the old path; folders are moved without this
    // check.
    if (local->kind == NodeKind::File) {
        std::optional<ContentHash> expected;
        if (auto found = view.index.find(*old_path); found != view.index.end())
            expected = found->second.content_hash;
        auto unchanged = local_file_matches(ctx.root, view.index, *old_path, expected);
        if (!unchanged)
            return failed(unchanged.error());
        if (!*unchanged)
            return defer_rescan("file changed on this device");
    }
    if (auto renamed = rename_local(ctx.root, *old_path, *new_path); !renamed)
        return failed(renamed.error());
    WriteSet set;
    // Entries are stored by path, so a moved folder needs the entries of its contents rewritten
    // along with its own.
    rebase_index_entries(set, view, *old_path, *new_path);
    auto moved = *local;
    moved.name = move.name;
    moved.parent_id = move.parent_id;
    set.put_node(Tree::Local, std::move(moved));
    if (auto const* synced = find_node(view.synced, move.id)) {
        auto updated = *synced;
        updated.name = move.name;
        updated.parent_id = move.parent_id;
        // The move came from the service, so the synced row takes the version of the remote row.
        // With the old version the item would still look behind after the move.
        if (auto const* remote = find_node(view.remote, move.id))
            updated.version = remote->version;
        set.put_node(Tree::Synced, std::move(updated));
    }
    return applied(std::move(set));
}

// Whether part of the folder's remote subtree still lives on this device outside the folder's
// own local place: such items are about to be moved out on the service, and trashing the
// folder first would trash them with it.
bool remote_subtree_lives_on_elsewhere(EngineView const& view, Uuid const& id)
{
    // A file holds nothing; only folders need the walk over the remote tree.
    auto const* remote = find_node(view.remote, id);
    if (remote && remote->kind == NodeKind::File)
        return false;
    auto folder_path = local_node_path(view, id);
    auto ids = remote_subtree_ids(view, id);
    // Starts at 1 to pass over the folder itself, which is taken to be the first id of the list.
    for (size_t index = 1; index < ids.size(); ++index) {
        if (!view.local.contains(ids[index]))
            continue;
        auto path = local_node_path(view, ids[index]);
        if (!path)
            continue;
        // With the folder at "A", an item at "A/x" goes with it, while one now at "B/x" holds the
        // delete back. If the folder has no local path, an item that still has one is enough.
        if (!folder_path || !path->starts_with(*folder_path + "/"))
            return true;
    }
    return false;
}

ExecOutcome delete_remote(ExecContext const& ctx, EngineView const& view, ops::DeleteRemote const& deletion)
{
    if (remote_subtree_lives_on_elsewhere(view, deletion.id))
        return defer("waiting for its contents to move out");
    auto trashed = ctx.api.trash_node(ctx.namespace_id, deletion.id, deletion.if_version);
    // A 412 means the node changed after the delete was planned, so it is not trashed; its new
    // state is fetched and planned for instead.
    if (!trashed && trashed.error().has_status(412))
        return outcome_of(refresh_remote_state(ctx, deletion.id, trashed.error()));
    // A 404 counts as success: the node is already gone, and the rows below must still be cleared.
    if (!trashed && !trashed.error().has_status(404))
        return failed(trashed.error());
    WriteSet set;
    set.delete_node(Tree::Remote, deletion.id);
    // Only the synced rows of what the service took to its trash: a node already moved out of
    // the folder on the service keeps its row, or it would turn up here as a new node whose id
    // the service holds in its trash, and the two sides would never meet.
    for (auto const& id : remote_subtree_ids(view, deletion.id))
        set.delete_node(Tree::Synced, id);
    return applied(std::move(set));
}

// The answer is passed to remove_local, which also gets true for temporary files. An item missing
// from the local tree is treated like a file, so false is given only for a known folder.
bool is_file_or_absent(EngineView const& view, Uuid const& id)
{
    auto const* local = find_node(view.local, id);
    return !local || local->kind == NodeKind::File;
}

ExecOutcome delete_local(ExecContext const& ctx, EngineView const& view, Uuid const& id)
{
    WriteSet set;
    // Only the synced rows of what leaves the disk, for the same reason as a remote delete: a
    // node moved out of the folder on this device keeps its row.
    for (auto const& x : local_subtree_ids(view, id)) {
        set.delete_node(Tree::Local, x);
        set.delete_node(Tree::Synced, x);
    }
    auto path = local_node_path(view, id);
    // Without a local path there is nothing to remove from disk, and clearing the rows finishes
    // the op.
    if (!path)
        return applied(std::move(set));
    // Compares the disk with the index and synced rows just before removal. Work done here since
    // planning would otherwise be lost with the delete.
    auto clean = local_item_clean(ctx.root, view.index, view.synced, *path);
    if (!clean)
        return failed(clean.error());
    if (!*clean)
        return defer_rescan("changed on this device since the delete was planned");
    if (auto removed = remove_local(ctx.root, *path, is_file_or_absent(view, id)); !removed)
        return failed(removed.error());
    delete_index_under(set, view, *path);
    return applied(std::move(set));
}

// Everything inside a folder set aside as a copy becomes new too, under `copy`: its items
// keep ids the service still holds elsewhere, which it refuses to take again under the copy.
// New ids let every item go up as what it now is, a new item in a new folder.
void reidentify_contents(WriteSet& set, EngineView const& view, Uuid const& folder, Uuid const& fresh_folder,
    std::string_view path, std::string_view copy)
{
    // The folder's own new id is entered first, and the loop below gives ids to the rest before a
    // row is rewritten. Every parent inside the subtree can then be looked up, whatever order the
    // ids come in.
    std::unordered_map<Uuid, Uuid> fresh { { folder, fresh_folder } };
    auto subtree = local_subtree_ids(view, folder);
    for (auto const& id : subtree)
        if (id != folder)
            fresh.emplace(id, new_id());
    for (auto const& id : subtree) {
        if (id == folder)
            continue;
        auto const* item = find_node(view.local, id);
        if (!item)
            continue;
        auto node = *item;
        node.id = fresh.at(id);
        if (node.parent_id)
            if (auto parent = fresh.find(*node.parent_id); parent != fresh.end())
                node.parent_id = parent->second;
        set.delete_node(Tree::Local, id);
        set.put_node(Tree::Local, std::move(node));
    }
    for (auto const* entry : index_entries_under(view, path)) {
        // The entry of the folder itself was already replaced by conflict_copy.
        if (entry->path == path)
            continue;
        auto moved = *entry;
        // With `path` "Docs" and `copy` "Docs 2", the entry "Docs/a.txt" becomes "Docs 2/a.txt".
        moved.path = std::string(copy) + entry->path.substr(path.size());
        // The entry takes the same new id as its row in the local tree. One whose id is not in the
        // subtree still gets a new id, so no old id remains under the copy.
        if (auto id = fresh.find(entry->id); id != fresh.end())
            moved.id = id->second;
        else
            moved.id = new_id();
        // Without these marks create_remote uploads the items as ordinary new files, not as
        // conflict copies of something else.
        moved.conflict_of.reset();
        moved.conflict_reason.reset();
        set.delete_index_entry(entry->path);
        set.put_index_entry(std::move(moved));
    }
}

ExecOutcome conflict_copy(ExecContext const& ctx, EngineView const& view, ops::ConflictCopy const& conflict)
{
    auto path = local_node_path(view, conflict.local.id);
    if (!path)
        return defer_rescan("conflicting file is gone");
    auto exists = local_exists(ctx.root, *path);
    if (!exists)
        return failed(exists.error());
    if (!*exists)
        return defer_rescan("conflicting file is gone");
    // The name on disk may differ from `conflict_name` if that one is taken, which is why the
    // node's name is later read back from this path.
    auto copy = unique_local_path(ctx.root, parent_path(*path), conflict.conflict_name);
    if (!copy)
        return failed(copy.error());
    if (auto renamed = rename_local(ctx.root, *path, *copy); !renamed)
        return failed(renamed.error());
    // Read after the rename, so that the index entry describes the file as it now stands under its
    // new name.
    auto stat = local_metadata(ctx.root.path, *copy);
    if (!stat)
        return failed(stat.error());
    if (!*stat)
        return defer_rescan("conflicted copy is gone");
    // The local version becomes a new item under its own id. The old id stays with the service's
    // version, whose remote and synced rows are not touched, and the freed path can receive it.
    auto fresh = new_id();
    auto entry = new_index_entry(**stat, *copy, fresh, conflict.local.content_hash);
    // create_remote reads these two fields to tell the service which node this copy came from.
    entry.conflict_of = conflict.remote.id;
    entry.conflict_reason = "edit";
    WriteSet set;
    set.delete_index_entry(*path);
    set.put_index_entry(std::move(entry));
    set.delete_node(Tree::Local, conflict.local.id);
    auto node = conflict.local;
    node.id = fresh;
    node.name = last_part(*copy);
    set.put_node(Tree::Local, std::move(node));
    // The rows above cover just the folder itself; its contents still have their old ids and
    // paths.
    if (conflict.local.kind == NodeKind::Folder)
        reidentify_contents(set, view, conflict.local.id, fresh, *path, *copy);
    return applied(std::move(set));
}

ExecOutcome restore_remote(ExecContext const& ctx, EngineView const& view, PendingOp const& op, NodeState const& node)
{
    auto restored = ctx.api.restore_node(ctx.namespace_id, node.id);
    // Only the remote row is written. The synced row is left alone, so remaining differences
    // between the two sides are still there for planning to see.
    if (restored) {
        WriteSet set;
        set.put_node(Tree::Remote, restored->node);
        return applied(std::move(set));
    }
    // A 404 means the service has no such node left to restore, so the item is created again below
    // from the local node. Other errors end the op.
    if (!restored.error().has_status(404))
        return failed(restored.error());
    if (!node.parent_id)
        return failed(CoreError::invalid_value("item without parent"));
    if (!has_remote_path(view, *node.parent_id))
        return defer("waiting for the folder to reach the server");
    if (node.kind == NodeKind::File) {
        // No base revision is given, as the node that held the earlier ones is gone. The file goes
        // up as new content under the planned node.
        auto uploaded = execute_upload(ctx, upload_request(view, op, node, *node.parent_id, std::nullopt, std::nullopt));
        if (!uploaded)
            return outcome_of(std::move(uploaded.error()));
        WriteSet set;
        set.put_node(Tree::Remote, uploaded->node);
        set.put_node(Tree::Synced, uploaded->node);
        return applied(std::move(set));
    }
    auto folder = ctx.api.create_folder(ctx.namespace_id, ApiCreateFolder { node.id, *node.parent_id, node.name });
    if (!folder)
        return failed(folder.error());
    WriteSet set;
    set.put_node(Tree::Remote, folder->node);
    return applied(std::move(set));
}

// Joins a local item and a remote one that stand for the same thing under two ids. The local side
// takes the remote id; nothing on disk or on the service changes, only the rows.
ExecOutcome adopt(EngineView const& view, ops::Adopt const& adoption)
{
    auto path = local_node_path(view, adoption.local.id);
    if (!path)
        return defer_rescan("adopted item moved");
    WriteSet set;
    set.delete_node(Tree::Local, adoption.local.id);
    auto local = adoption.local;
    local.id = adoption.remote.id;
    set.put_node(Tree::Local, std::move(local));
    set.put_node(Tree::Synced, adoption.remote);
    // The index is keyed by path, so putting the entry back with the new id replaces the old one
    // and no delete is needed.
    if (auto found = view.index.find(*path); found != view.index.end()) {
        auto entry = found->second;
        entry.id = adoption.remote.id;
        set.put_index_entry(std::move(entry));
    }
    // Direct children name the old id as their parent and would be orphaned without this. Deeper
    // items point to parents whose ids stay the same.
    for (auto const& [id, child] : view.local) {
        if (child.parent_id == adoption.local.id && id != adoption.local.id) {
            auto moved = child;
            moved.parent_id = adoption.remote.id;
            set.put_node(Tree::Local, std::move(moved));
        }
    }
    return applied(std::move(set));
}

// Unlike conflict_copy, the item keeps its id and only its name changes, so rows of its contents
// in the local tree need no update.
ExecOutcome conflict_rename(ExecContext const& ctx, EngineView const& view, ops::ConflictRename const& rename)
{
    auto const* local = find_node(view.local, rename.id);
    auto path = local_node_path(view, rename.id);
    if (!local || !path)
        return defer_rescan("renamed item is gone");
    auto new_path = unique_local_path(ctx.root, parent_path(*path), rename.name);
    if (!new_path)
        return failed(new_path.error());
    auto exists = local_exists(ctx.root, *path);
    if (!exists)
        return failed(exists.error());
    if (!*exists)
        return defer_rescan("renamed item is gone");
    if (auto renamed = rename_local(ctx.root, *path, *new_path); !renamed)
        return failed(renamed.error());
    WriteSet set;
    rebase_index_entries(set, view, *path, *new_path);
    // Only a file that was never synced still has to go up through create_remote, where the marks
    // are read. They are set on the rebased entries in the set, since the view can't be changed.
    if (!view.synced.contains(rename.id) && local->kind == NodeKind::File) {
        for (auto& entry : set.index_puts) {
            if (entry.id == rename.id) {
                entry.conflict_of = rename.conflict_of;
                entry.conflict_reason = rename.reason == ConflictReason::Name ? "name" : "edit";
            }
        }
    }
    auto renamed_node = *local;
    // Taken from the path actually used, which may differ from `rename.name` if that name was
    // taken.
    renamed_node.name = last_part(*new_path);
    set.put_node(Tree::Local, std::move(renamed_node));
    return applied(std::move(set));
}

// Removes the item from this device while the service keeps it: no request is sent and the remote
// row stays.
ExecOutcome evict(ExecContext const& ctx, EngineView const& view, Uuid const& id)
{
    WriteSet set;
    if (auto path = local_node_path(view, id)) {
        // The same guard as in delete_local: content that differs from what was synced stays on
        // disk, and a rescan is asked for.
        auto clean = local_item_clean(ctx.root, view.index, view.synced, *path);
        if (!clean)
            return failed(clean.error());
        if (!*clean)
            return defer_rescan("changed on this device since it was planned");
        if (auto removed = remove_local(ctx.root, *path, is_file_or_absent(view, id)); !removed)
            return failed(removed.error());
        delete_index_under(set, view, *path);
    }
    for (auto const& x : local_subtree_ids(view, id))
        set.delete_node(Tree::Local, x);
    // The synced tree is walked on its own, because it may hold items under this folder that the
    // local tree doesn't. delete_local clears only the synced rows of local items.
    for (auto const& x : synced_subtree_ids(view, id))
        set.delete_node(Tree::Synced, x);
    return applied(std::move(set));
}

ExecOutcome dispatch(ExecContext const& ctx, EngineView const& view, PendingOp const& op)
{
    // std::visit needs one return type from all handlers. Those that return `applied` directly
    // would yield Applied, so they state ExecOutcome.
    return std::visit(Overloaded {
                          [&](ops::CreateRemote const& o) { return create_remote(ctx, view, op, o.node); },
                          [&](ops::CreateLocal const& o) { return create_local(ctx, view, op, o.node); },
                          [&](ops::Upload const& o) { return upload(ctx, view, op, o); },
                          [&](ops::Download const& o) { return download(ctx, view, op, o.node); },
                          [&](ops::MoveRemote const& o) { return move_remote(ctx, view, o); },
                          [&](ops::MoveLocal const& o) { return move_local(ctx, view, o); },
                          [&](ops::DeleteRemote const& o) { return delete_remote(ctx, view, o); },
                          [&](ops::DeleteLocal const& o) { return delete_local(ctx, view, o.id); },
                          [&](ops::ConflictCopy const& o) { return conflict_copy(ctx, view, o); },
                          [&](ops::MarkSynced const& o) -> ExecOutcome {
                              // This op and the next only set the record of what both sides agree
                              // on; disk and service are left alone.
                              WriteSet set;
                              set.put_node(Tree::Synced, o.node);
                              return applied(std::move(set));
                          },
                          [&](ops::ForgetSynced const& o) -> ExecOutcome {
                              WriteSet set;
                              set.delete_node(Tree::Synced, o.id);
                              return applied(std::move(set));
                          },
                          [&](ops::RestoreRemote const& o) { return restore_remote(ctx, view, op, o.node); },
                          [&](ops::Adopt const& o) { return adopt(view, o); },
                          [&](ops::ConflictRename const& o) { return conflict_rename(ctx, view, o); },
                          [&](ops::Evict const& o) { return evict(ctx, view, o.id); },
                      },
        op.op);
}

}

ExecOutcome execute_op(ExecContext const& ctx, EngineView const& view, PendingOp const& op)
{
    // The outcome is judged against the same view the op ran on, so a refresh that repeats what is
    // already known ends as a failure.
    return settle_completed(view, dispatch(ctx, view, op));
}

}
