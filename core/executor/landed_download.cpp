/*
 * Works out, from the engine's trees and index, which records a finished transfer left unwritten,
 * and returns them as a write set without storing anything itself. Downloads are judged by
 * content: landed_download compares the hash already held in the local tree or index, while
 * found_download hashes the file on disk. Uploads are judged by the revision id and content that
 * the remote tree shows. An empty optional stands for a failed check, an unreadable file and an
 * already recorded revision alike, so a caller cannot tell these apart.
 */
#include "core/executor/landed_download.h"

#include "core/executor/executor.h"
#include "core/executor/local_ops.h"

namespace drive {

namespace {

// The pointer leads into `tree` itself, so it holds only while that map lives and the node is not
// erased.
NodeState const* find_node(NodeMap const& tree, Uuid const& id)
{
    auto found = tree.find(id);
    return found == tree.end() ? nullptr : &found->second;
}

// Records `node`'s revision and content as synced: on the synced record the drive has, keeping
// its place, or as the node itself when the drive had none.
void put_synced_revision(WriteSet& set, NodeState const* synced, NodeState const& node)
{
    if (!synced) {
        set.put_node(Tree::Synced, node);
        return;
    }
    // Parent and name stay as last synced, so a move or rename not yet settled still shows as a
    // difference.
    auto updated = *synced;
    updated.content_hash = node.content_hash;
    updated.revision_id = node.revision_id;
    updated.version = node.version;
    set.put_node(Tree::Synced, std::move(updated));
}

// A newer revision of a file this drive holds: the scan already recorded the new content here.
std::optional<WriteSet> landed_update(EngineView const& view, NodeState const& node)
{
    auto const* local = find_node(view.local, node.id);
    // Two missing hashes would compare equal, so a node without one is turned away before the
    // comparison.
    if (!local || local->kind != NodeKind::File || !node.content_hash || local->content_hash != node.content_hash)
        return std::nullopt;
    auto const* synced = find_node(view.synced, node.id);
    // Both must agree: the same content can come back under a newer revision, and then the synced
    // record still has to move to it.
    if (synced && synced->content_hash == node.content_hash && synced->revision_id == node.revision_id)
        return std::nullopt;
    WriteSet set;
    // The local node already carries this content, so the synced tree is the one thing to write.
    put_synced_revision(set, synced, node);
    return set;
}

// A file new to this drive: the scan found it at the node's place as a new item of its own.
std::optional<WriteSet> landed_creation(EngineView const& view, NodeState const& node)
{
    if (node.kind != NodeKind::File || !node.content_hash)
        return std::nullopt;
    auto target = child_path(view, node.parent_id, node.name);
    if (!target)
        return std::nullopt;
    auto entry = view.index.find(*target);
    // An entry already under the node's own id is turned away too, since there is no made-up item
    // to replace.
    if (entry == view.index.end() || entry->second.kind != NodeKind::File || entry->second.content_hash != node.content_hash
        || entry->second.id == node.id)
        return std::nullopt;
    Uuid const found = entry->second.id;
    // Only an item the scan made up: one the drive already knows is not a lost download.
    if (view.synced.contains(found) || view.remote.contains(found) || view.local.contains(node.id))
        return std::nullopt;
    WriteSet set;
    // One file must not stand under two ids: the made-up node goes, and the same file comes back
    // under the service's id with its index entry changed to match.
    set.delete_node(Tree::Local, found);
    auto local = node;
    // The local node carries no revision; the synced copy below keeps the node's own.
    local.revision_id.reset();
    local.version = 0;
    set.put_node(Tree::Local, std::move(local));
    // Size, time and inode stay as the scan saw them, so a change made since then still shows
    // against the entry.
    auto recorded = entry->second;
    recorded.id = node.id;
    set.put_index_entry(std::move(recorded));
    set.put_node(Tree::Synced, node);
    return set;
}

// The file at `path` when it holds `hash` and did not change while it was read.
std::optional<LocalIndexEntry> file_holding(LocalRoot const& root, std::string const& path, Uuid const& id,
    ContentHash const& hash)
{
    auto before = local_metadata(root.path, path);
    // The first test is for metadata that could not be read, the second for nothing at the path; a
    // time of -1 marks a link or special file.
    if (!before || !*before || (*before)->kind != NodeKind::File || (*before)->mtime_ns == -1)
        return std::nullopt;
    // Hashing takes time, and a write during it could give a hash that fits no single state of the
    // file. Equal metadata before and after ties the hash to the entry returned below.
    auto manifest = hash_local_file(root, path);
    if (!manifest || manifest->content_hash != hash)
        return std::nullopt;
    auto after = local_metadata(root.path, path);
    if (!after || !*after || !(**after == **before))
        return std::nullopt;
    return new_index_entry(**after, path, id, hash);
}

}

WriteSet downloaded_file_set(LocalIndexEntry entry, NodeState const& local, NodeState const* synced, NodeState const& node)
{
    WriteSet set;
    set.put_index_entry(std::move(entry));
    // The node keeps the place it has here now; just its content follows the download.
    auto updated_local = local;
    updated_local.content_hash = node.content_hash;
    set.put_node(Tree::Local, std::move(updated_local));
    put_synced_revision(set, synced, node);
    return set;
}

std::optional<WriteSet> found_download(LocalRoot const& root, EngineView const& view, Op const& op)
{
    if (auto const* download = std::get_if<ops::Download>(&op)) {
        auto const& node = download->node;
        auto const* local = find_node(view.local, node.id);
        // Looked up by id, not built from the node's parent and name as for a creation below,
        // since the drive already holds this file.
        auto path = local_node_path(view, node.id);
        if (!local || !path || node.kind != NodeKind::File || !node.content_hash)
            return std::nullopt;
        auto const* synced = find_node(view.synced, node.id);
        if (synced && synced->content_hash == node.content_hash && synced->revision_id == node.revision_id)
            return std::nullopt;
        // This reads and hashes the whole file, so the checks that need the view alone come first.
        auto entry = file_holding(root, *path, node.id, *node.content_hash);
        if (!entry)
            return std::nullopt;
        return downloaded_file_set(std::move(*entry), *local, synced, node);
    }
    if (auto const* create = std::get_if<ops::CreateLocal>(&op)) {
        auto const& node = create->node;
        if (node.kind != NodeKind::File || !node.content_hash || view.local.contains(node.id))
            return std::nullopt;
        auto target = child_path(view, node.parent_id, node.name);
        if (!target)
            return std::nullopt;
        // Only an item the scan made up, or none yet: one the drive already knows is not a lost download.
        std::optional<Uuid> made_up;
        // No index entry is fine, as a scan may not have reached the file yet. With one, its id
        // must be unknown to the synced and remote trees, or a real node would lose its local
        // side.
        if (auto indexed = view.index.find(*target); indexed != view.index.end()) {
            made_up = indexed->second.id;
            if (*made_up == node.id || view.synced.contains(*made_up) || view.remote.contains(*made_up))
                return std::nullopt;
        }
        auto entry = file_holding(root, *target, node.id, *node.content_hash);
        if (!entry)
            return std::nullopt;
        WriteSet set;
        // No entry at the path means no made-up node to drop; the rest of the set is the same
        // either way.
        if (made_up)
            set.delete_node(Tree::Local, *made_up);
        auto local = node;
        local.revision_id.reset();
        local.version = 0;
        set.put_node(Tree::Local, std::move(local));
        set.put_index_entry(std::move(*entry));
        set.put_node(Tree::Synced, node);
        return set;
    }
    return std::nullopt;
}

std::optional<WriteSet> landed_download(EngineView const& view, Op const& op)
{
    if (auto const* download = std::get_if<ops::Download>(&op))
        return landed_update(view, download->node);
    if (auto const* create = std::get_if<ops::CreateLocal>(&op))
        return landed_creation(view, create->node);
    return std::nullopt;
}

}

namespace drive {

std::optional<WriteSet> landed_upload(EngineView const& view, PendingOp const& op)
{
    NodeState const* sent = nullptr;
    bool creation = false;
    if (auto const* upload = std::get_if<ops::Upload>(&op.op)) {
        sent = &upload->node;
    } else if (auto const* create = std::get_if<ops::CreateRemote>(&op.op)) {
        sent = &create->node;
        creation = true;
    }
    if (!sent || sent->kind != NodeKind::File || !sent->content_hash)
        return std::nullopt;
    auto remote = view.remote.find(sent->id);
    // Both id and content must match. For an op with id 77, a remote revision id of 78 stops here
    // even when the content is the same.
    if (remote == view.remote.end() || remote->second.kind != NodeKind::File || remote->second.revision_id != op.id
        || remote->second.content_hash != sent->content_hash)
        return std::nullopt;
    // A synced node at this revision means the result was already stored, so there is nothing to
    // recover.
    if (auto synced = view.synced.find(sent->id); synced != view.synced.end() && synced->second.revision_id == op.id)
        return std::nullopt;
    // A conflict copy's first upload clears its marks once the service holds it; so does this.
    bool clear = false;
    if (creation) {
        auto const* entry = index_entry_for_path(view, sent->id);
        clear = entry && entry->conflict_of && entry->conflict_reason
            && (*entry->conflict_reason == "edit" || *entry->conflict_reason == "name");
    }
    auto outcome = finish_upload(view, *sent, remote->second, clear);
    // An outcome other than Applied gives no set to take over, so it counts as nothing found.
    if (auto* applied = std::get_if<Applied>(&outcome))
        return std::move(applied->write_set);
    return std::nullopt;
}

}
