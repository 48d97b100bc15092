// The model executor of the convergence test (each op carried out with the real executor's
// re-checks and deferrals), the random trees and changes, and one complete run.

#include "tests/support/convergence_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

#include "core/planner/planner.h"
#include "core/model/local_path.h"

namespace drive::sim {

// ---- Model executor ----

namespace {

// "a/b/c" gives "a/b". A path of one part gives an empty string, which join_child takes as no
// prefix, so the two functions undo each other at the top level as well.
std::string parent_path(std::string const& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "a/b/c" gives "c", and a path without a slash comes back whole. Used to turn the full path found
// by unique_path back into the bare name a disk rename takes.
std::string last_part(std::string const& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Leaves the slash out for an empty parent, so top-level paths never begin with "/" and compare
// equal to the paths built elsewhere.
std::string join_child(std::string const& parent, std::string const& name)
{
    return parent.empty() ? name : parent + "/" + name;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return text;
}

// Carries out one op against the model server and disk, then brings the three trees of the view in
// line: remote, local and synced. Deferred means a re-check did not hold, and it is returned
// before the disk or the view is changed. Completed means the server's answer only corrected the
// cached remote row. Applied means the op's effect is in place, and Failed covers the remaining
// cases.
class Executor {
public:
    Executor(ModelServer& server, ModelDisk& disk, Source& source, View& view)
        : m_server(server)
        , m_disk(disk)
        , m_source(source)
        , m_view(view)
    {
    }

    Outcome run(Op const& op)
    {
        // Overload resolution picks the execute() for the op's type, so an op type added to the
        // variant without an overload here does not compile.
        return std::visit([&](auto const& v) { return execute(v); }, op);
    }

private:
    // Built from the local tree, not from the disk: it tells where the index places the node.
    // Callers that touch the item still look the path up on the disk.
    std::optional<std::string> local_path(Uuid const& id) const { return node_path(m_view.local, m_view.root_id, id); }

    // Empty when the parent is unset or has no path in the local tree, which callers answer with
    // Deferred.
    std::optional<std::string> child_path(std::optional<Uuid> const& parent, std::string const& name) const
    {
        if (!parent)
            return std::nullopt;
        auto path = local_path(*parent);
        if (!path)
            return std::nullopt;
        return join_child(*path, name);
    }

    // Asks the cached remote tree, not the server, so a parent counts as present only once its own
    // row has been written to the view.
    bool has_remote_path(Uuid const& id) const { return node_path(m_view.remote, m_view.root_id, id).has_value(); }

    NodeState const* find(NodeMap const& tree, Uuid const& id) const
    {
        auto it = tree.find(id);
        return it == tree.end() ? nullptr : &it->second;
    }

    // With no expected hash the answer is false, even if the file exists. A file whose known
    // content is missing can therefore never pass as unchanged.
    bool file_matches(std::string const& path, std::optional<ContentHash> const& expected) const
    {
        auto id = m_disk.at(path);
        if (!id)
            return false;
        auto const* item = m_disk.item(*id);
        return item->kind == NodeKind::File && expected && item->content == expected;
    }

    // The index entry at a path: the view's local node whose path it is.
    NodeState const* index_entry(std::string const& path) const
    {
        for (auto const& [id, node] : m_view.local) {
            // The root is skipped, and a node without a path never compares equal to the string.
            if (id != m_view.root_id && local_path(id) == path)
                return &node;
        }
        return nullptr;
    }

    // Decides whether an item may be removed without losing local changes. A missing item counts
    // as clean. A file must hold the content of its synced row; a folder needs a synced row and
    // clean children all the way down. An item the index does not know, or knows as another kind,
    // is not clean.
    bool item_clean(std::string const& path) const
    {
        auto id = m_disk.at(path);
        if (!id)
            return true;
        NodeState const* entry = index_entry(path);
        auto const* item = m_disk.item(*id);
        if (!entry || entry->kind != item->kind)
            return false;
        NodeState const* synced = find(m_view.synced, entry->id);
        if (item->kind == NodeKind::File)
            return file_matches(path, synced ? synced->content_hash : std::nullopt);
        if (!synced)
            return false;
        for (auto const& [child_id, child] : m_disk.items()) {
            // Children with ignored names do not block the removal of their folder. One unindexed
            // or edited child with another name makes every folder above it unclean.
            if (child.parent == *id && !is_ignored_name(child.name) && !item_clean(join_child(path, child.name)))
                return false;
        }
        return true;
    }

    // Tries the plain name first, then numbers from 2 to 999 before the extension: "a.txt" becomes
    // "a 2.txt", then "a 3.txt". Empty when all of them are taken.
    std::optional<std::string> unique_path(std::string const& parent, std::string const& name) const
    {
        if (!m_disk.at(join_child(parent, name)))
            return join_child(parent, name);
        size_t dot = name.rfind('.');
        // A dot in first place does not start an extension, so ".env" becomes ".env 2" and not "
        // 2.env". Only the last dot splits: "a.tar.gz" becomes "a.tar 2.gz".
        bool split = dot != std::string::npos && dot > 0;
        std::string stem = split ? name.substr(0, dot) : name;
        std::string ext = split ? name.substr(dot) : std::string();
        for (int i = 2; i <= 999; ++i) {
            std::string candidate = join_child(parent, stem + " " + std::to_string(i) + ext);
            if (!m_disk.at(candidate))
                return candidate;
        }
        return std::nullopt;
    }

    // The id comes first in the result even if the tree has no row for it, followed by its
    // descendants level by level. With B in A and C in B, the list grows from A to A, B to A, B,
    // C.
    std::vector<Uuid> subtree(NodeMap const& tree, Uuid const& id) const
    {
        std::vector<Uuid> found { id };
        // Walks by index because push_back may move the vector's storage. The search for ids
        // already found keeps a parent cycle from looping forever.
        for (size_t i = 0; i < found.size(); ++i) {
            for (auto const& [other, node] : tree) {
                if (node.parent_id == found[i] && other != found[i]
                    && std::find(found.begin(), found.end(), other) == found.end())
                    found.push_back(other);
            }
        }
        return found;
    }

    // An item hidden on disk under a name the scanner skips has no index entry, so nothing
    // ties it to its id any more: the id is free for the item the executor writes.
    void release_hidden_id(Uuid const& id)
    {
        if (m_disk.item(id) && !m_disk.scan().contains(id))
            m_disk.change_id(id, m_source.next_id());
    }

    // Used when the server's answer shows the cached row to be out of date. A trashed node is
    // dropped just like a missing one, so the remote tree holds live nodes only. Local and synced
    // rows stay as they are.
    Outcome refresh_remote(Uuid const& id)
    {
        auto entry = m_server.get(id);
        if (!entry || entry->trashed)
            m_view.remote.erase(id);
        else
            m_view.remote[id] = entry->node;
        return Outcome::Completed;
    }

    Outcome finish_upload(NodeState const& node, NodeState const& uploaded)
    {
        m_view.remote[uploaded.id] = uploaded;
        // An upload settles the content, not the place. If the synced row says "a.txt" and the
        // file is now "b.txt" locally, the row takes the new hash, revision and version but keeps
        // "a.txt", so the rename still shows as a difference to be handled.
        if (NodeState const* synced = find(m_view.synced, node.id)) {
            NodeState next = uploaded;
            next.name = synced->name;
            next.parent_id = synced->parent_id;
            m_view.synced[node.id] = next;
        } else {
            m_view.synced[node.id] = uploaded;
        }
        return Outcome::Applied;
    }

    // The upload: the local file must still hold the scanned content. Returns Applied with
    // `uploaded` filled, or the outcome that ends the op.
    Outcome upload(NodeState const& node, Uuid const& parent, std::optional<Uuid> const& base, NodeState& uploaded)
    {
        auto path = local_path(node.id);
        if (!path)
            return Outcome::Deferred;
        auto id = m_disk.at(*path);
        if (!id)
            return Outcome::Deferred;
        auto const* item = m_disk.item(*id);
        if (item->kind != NodeKind::File)
            return Outcome::Failed;
        // The op was planned from a scan. If the file was edited since, sending it would store
        // content under a hash the plan never saw, so the op waits.
        if (!node.content_hash || item->content != node.content_hash)
            return Outcome::Deferred;
        // An empty base marks the first revision of a new file. Otherwise the server compares the
        // base, and a stale one ends in a refresh of the cached row instead of an overwrite.
        switch (m_server.commit_revision(m_source.next_id(), node.id, parent, node.name, base, *item->content, &uploaded)) {
        case Answer::Ok:
            return Outcome::Applied;
        case Answer::StaleBase:
        case Answer::NameTaken:
            return refresh_remote(node.id);
        case Answer::NotFound:
            // With a base, the node was known to the server, so its cached row is now wrong and
            // goes. Without a base there is no such row to correct, and the op is put off.
            if (base) {
                m_view.remote.erase(node.id);
                return Outcome::Completed;
            }
            return Outcome::Deferred;
        default:
            return Outcome::Failed;
        }
    }

    Outcome execute(ops::CreateRemote const& op)
    {
        NodeState const& node = op.node;
        if (!node.parent_id)
            return Outcome::Failed;
        // The parent must already be in the remote tree, so a new folder has to be created before
        // the items inside it.
        if (!has_remote_path(*node.parent_id))
            return Outcome::Deferred;
        NodeState stored;
        if (node.kind == NodeKind::File) {
            Outcome outcome = upload(node, *node.parent_id, std::nullopt, stored);
            return outcome == Outcome::Applied ? finish_upload(node, stored) : outcome;
        }
        switch (m_server.create_folder(node.id, *node.parent_id, node.name, &stored)) {
        case Answer::Ok:
            m_view.remote[node.id] = stored;
            // A new folder has no content or earlier place to reconcile, so the server's row
            // serves as remote and synced row alike.
            m_view.synced[node.id] = stored;
            return Outcome::Applied;
        case Answer::NotFound:
            return Outcome::Deferred;
        case Answer::NameTaken:
            return refresh_remote(node.id);
        default:
            return Outcome::Failed;
        }
    }

    Outcome execute(ops::CreateLocal const& op)
    {
        NodeState const& node = op.node;
        auto target = child_path(node.parent_id, node.name);
        if (!target)
            return Outcome::Deferred;
        // Whatever already occupies the target path is left alone; creating never replaces an
        // item.
        if (m_disk.at(*target))
            return Outcome::Deferred;
        auto parent = m_disk.at(parent_path(*target));
        if (!parent)
            return Outcome::Failed;
        ModelDisk::Item item { node.id, *parent, node.name, node.kind, std::nullopt };
        if (node.kind == NodeKind::File) {
            if (!node.revision_id || !node.content_hash)
                return Outcome::Failed;
            // Content is fetched by the exact revision in the op, not the newest one. If that
            // revision is gone, the cached remote row is refreshed.
            auto content = m_server.manifest(node.id, *node.revision_id);
            if (!content)
                return refresh_remote(node.id);
            if (*content != *node.content_hash)
                return Outcome::Failed;
            item.content = content;
        }
        // Must come before put(), which stores the item under this same id.
        release_hidden_id(node.id);
        if (!m_disk.put(item))
            return Outcome::Failed;
        NodeState local = node;
        // Local rows describe what is on the disk, so the server's revision and version are
        // cleared here and kept in the synced row only.
        local.revision_id.reset();
        local.version = 0;
        m_view.local[node.id] = local;
        m_view.synced[node.id] = node;
        return Outcome::Applied;
    }

    Outcome execute(ops::Upload const& op)
    {
        NodeState const* cached = find(m_view.remote, op.node.id);
        // Content goes to the folder where the server has the node, even if it was moved locally;
        // the move is left to its own op. The op's parent is used only when no cached one exists.
        std::optional<Uuid> parent = cached && cached->parent_id ? cached->parent_id : op.node.parent_id;
        if (!parent)
            return Outcome::Deferred;
        NodeState stored;
        Outcome outcome = upload(op.node, *parent, op.base_revision_id, stored);
        return outcome == Outcome::Applied ? finish_upload(op.node, stored) : outcome;
    }

    Outcome execute(ops::Download const& op)
    {
        NodeState const& node = op.node;
        auto path = local_path(node.id);
        NodeState const* local = find(m_view.local, node.id);
        if (!path || !local)
            return Outcome::Deferred;
        NodeState const* synced = find(m_view.synced, node.id);
        // The file on disk must still hold the last synced content. A local edit, or a node with
        // no synced row, defers the download so that the edit is not overwritten.
        std::optional<ContentHash> expected = synced ? synced->content_hash : std::nullopt;
        if (!file_matches(*path, expected))
            return Outcome::Deferred;
        if (!node.revision_id || !node.content_hash)
            return Outcome::Failed;
        auto content = m_server.manifest(node.id, *node.revision_id);
        if (!content)
            return refresh_remote(node.id);
        if (*content != *node.content_hash)
            return Outcome::Failed;
        m_disk.set_content(*m_disk.at(*path), *content);
        NodeState next_local = *local;
        next_local.content_hash = node.content_hash;
        m_view.local[node.id] = next_local;
        if (synced) {
            // Only the content fields and the version advance. Name and parent stay at their
            // synced values, so a move still pending on either side remains visible.
            NodeState next = *synced;
            next.content_hash = node.content_hash;
            next.revision_id = node.revision_id;
            next.version = node.version;
            m_view.synced[node.id] = next;
        } else {
            m_view.synced[node.id] = node;
        }
        return Outcome::Applied;
    }

    Outcome execute(ops::MoveRemote const& op)
    {
        if (!op.parent_id)
            return Outcome::Failed;
        if (!has_remote_path(*op.parent_id))
            return Outcome::Deferred;
        // Only what differs from the cached row is sent. For a pure rename the parent is cleared,
        // and for a pure move the name is.
        std::optional<std::string> name = op.name;
        std::optional<Uuid> parent = op.parent_id;
        if (NodeState const* cached = find(m_view.remote, op.id)) {
            if (cached->name == op.name)
                name.reset();
            if (cached->parent_id && cached->parent_id == op.parent_id)
                parent.reset();
        }
        NodeState stored;
        switch (m_server.update_node(op.id, op.if_version, name, parent, &stored)) {
        case Answer::Ok:
            break;
        case Answer::NotFound:
        case Answer::Precondition:
        case Answer::NameTaken:
            return refresh_remote(op.id);
        default:
            return Outcome::Failed;
        }
        m_view.remote[op.id] = stored;
        if (NodeState const* synced = find(m_view.synced, op.id)) {
            // Takes the place and version the server stored but leaves hash and revision alone, so
            // a content change not yet uploaded still differs from the synced row.
            NodeState next = *synced;
            next.name = stored.name;
            next.parent_id = stored.parent_id;
            next.version = stored.version;
            m_view.synced[op.id] = next;
        }
        return Outcome::Applied;
    }

    Outcome execute(ops::MoveLocal const& op)
    {
        NodeState const* local = find(m_view.local, op.id);
        auto old_path = local_path(op.id);
        if (!local || !old_path)
            return Outcome::Deferred;
        auto new_path = child_path(op.parent_id, op.name);
        if (!new_path)
            return Outcome::Deferred;
        // Refuses to move a folder into itself. The added slash matters: "docs" may not go to
        // "docs/old" but may go to "docs2".
        if (new_path->starts_with(*old_path + "/"))
            return Outcome::Failed;
        auto item = m_disk.at(*old_path);
        if (!item)
            return Outcome::Deferred;
        // Finding the moved item itself at the new path is no obstacle; only another item there
        // defers the move.
        if (auto there = m_disk.at(*new_path); there && *there != *item) {
            // A different item at the new path is never replaced, whatever the letter case.
            (void)lower;
            return Outcome::Deferred;
        }
        // Compared with the local row, not the synced one: an edit already scanned does not hold
        // up the move, while one the index has not seen does.
        if (local->kind == NodeKind::File && !file_matches(*old_path, local->content_hash))
            return Outcome::Deferred;
        auto parent = m_disk.at(parent_path(*new_path));
        if (!parent || !m_disk.rename(*item, *parent, op.name))
            return Outcome::Failed;
        NodeState next_local = *local;
        next_local.name = op.name;
        next_local.parent_id = op.parent_id;
        m_view.local[op.id] = next_local;
        if (NodeState const* synced = find(m_view.synced, op.id)) {
            NodeState next = *synced;
            next.name = op.name;
            next.parent_id = op.parent_id;
            // The synced version follows the cached remote row when there is one; otherwise the
            // old version stays.
            if (NodeState const* remote = find(m_view.remote, op.id))
                next.version = remote->version;
            m_view.synced[op.id] = next;
        }
        return Outcome::Applied;
    }

    Outcome execute(ops::DeleteRemote const& op)
    {
        switch (m_server.trash_node(op.id, op.if_version)) {
        case Answer::Ok:
        // A node the server no longer has is as good as trashed, so the rows are cleaned up in
        // both cases.
        case Answer::NotFound:
            break;
        case Answer::Precondition:
            return refresh_remote(op.id);
        default:
            return Outcome::Failed;
        }
        // Only the rows of what the server took to its trash: a node moved out of the folder
        // keeps its synced row (as for a local delete).
        for (auto const& id : subtree(m_view.remote, op.id))
            m_view.synced.erase(id);
        m_view.synced.erase(op.id);
        // Has to follow the synced loop, which finds its ids through these remote rows.
        for (auto const& id : subtree(m_view.remote, op.id))
            m_view.remote.erase(id);
        return Outcome::Applied;
    }

    Outcome execute(ops::DeleteLocal const& op)
    {
        // Only the rows of what leaves the disk: a node moved out of the folder on this device
        // keeps its synced row, or it would come back as a new node under an id the server
        // holds in its trash.
        auto local_ids = subtree(m_view.local, op.id);
        auto synced_ids = local_ids;
        auto path = local_path(op.id);
        // If the node has no local path the disk is left untouched and only the rows are dropped.
        if (path) {
            // The whole subtree is checked before removal, so one edited file deep inside defers
            // the op with nothing deleted.
            if (!item_clean(*path))
                return Outcome::Deferred;
            if (auto item = m_disk.at(*path))
                m_disk.remove(*item);
        }
        for (auto const& id : local_ids)
            m_view.local.erase(id);
        for (auto const& id : synced_ids)
            m_view.synced.erase(id);
        return Outcome::Applied;
    }

    // Moves the local item aside under a free name and a new id. The old id loses its local row
    // but keeps its remote and synced rows, while the copy has a local row only and so stands as a
    // new local node.
    Outcome execute(ops::ConflictCopy const& op)
    {
        auto path = local_path(op.local.id);
        if (!path)
            return Outcome::Deferred;
        auto item = m_disk.at(*path);
        if (!item)
            return Outcome::Deferred;
        auto copy = unique_path(parent_path(*path), op.conflict_name);
        if (!copy)
            return Outcome::Failed;
        auto parent = m_disk.at(parent_path(*path));
        if (!m_disk.rename(*item, *parent, last_part(*copy)))
            return Outcome::Failed;
        Uuid fresh = m_source.next_id();
        m_disk.change_id(*item, fresh);
        m_view.local.erase(op.local.id);
        NodeState next = op.local;
        next.id = fresh;
        // Takes the name actually used on the disk, which may carry a number added by unique_path,
        // and not the one the op asked for.
        next.name = last_part(*copy);
        m_view.local[fresh] = next;
        return Outcome::Applied;
    }

    Outcome execute(ops::MarkSynced const& op)
    {
        m_view.synced[op.node.id] = op.node;
        return Outcome::Applied;
    }

    Outcome execute(ops::ForgetSynced const& op)
    {
        m_view.synced.erase(op.id);
        return Outcome::Applied;
    }

    // Tries to take the node out of the server's trash first, which changes only the remote row.
    // If the server does not have it, the node is created again from the op's data under its old
    // id.
    Outcome execute(ops::RestoreRemote const& op)
    {
        NodeState const& node = op.node;
        NodeState stored;
        switch (m_server.restore_node(node.id, &stored)) {
        case Answer::Ok:
            m_view.remote[node.id] = stored;
            return Outcome::Applied;
        case Answer::NotFound:
            break;
        default:
            return Outcome::Failed;
        }
        if (!node.parent_id)
            return Outcome::Failed;
        if (!has_remote_path(*node.parent_id))
            return Outcome::Deferred;
        if (node.kind == NodeKind::File) {
            // No base is given because the server has no earlier revision of this node to build
            // on.
            Outcome outcome = upload(node, *node.parent_id, std::nullopt, stored);
            if (outcome != Outcome::Applied)
                return outcome;
            m_view.remote[node.id] = stored;
            // Unlike finish_upload, this replaces the synced row whole: the file was just created
            // with this name and parent, so no older place is worth keeping.
            m_view.synced[node.id] = stored;
            return Outcome::Applied;
        }
        if (m_server.create_folder(node.id, *node.parent_id, node.name, &stored) != Answer::Ok)
            return Outcome::Failed;
        m_view.remote[node.id] = stored;
        return Outcome::Applied;
    }

    // Joins a local item and a remote node that have different ids: the item on disk and its local
    // row take over the remote id, and the remote state becomes the synced row. The other local
    // fields are kept, so any remaining difference shows against that row.
    Outcome execute(ops::Adopt const& op)
    {
        auto path = local_path(op.local.id);
        if (!path)
            return Outcome::Deferred;
        release_hidden_id(op.remote.id);
        auto item = m_disk.at(*path);
        // Checked after the hidden id is released, so an item still holding the remote id here is
        // a visible one and must not be given a duplicate.
        if (!item || m_disk.item(op.remote.id))
            return Outcome::Failed;
        m_disk.change_id(*item, op.remote.id);
        m_view.local.erase(op.local.id);
        NodeState adopted = op.local;
        adopted.id = op.remote.id;
        m_view.local[op.remote.id] = adopted;
        m_view.synced[op.remote.id] = op.remote;
        // Children still name the old id as parent. Without this step they would hang from an
        // erased row and lose their local paths.
        for (auto& [id, node] : m_view.local) {
            if (node.parent_id == op.local.id)
                node.parent_id = op.remote.id;
        }
        return Outcome::Applied;
    }

    // Gives the item a free name on disk and in the local row only. Its id and synced row stay, so
    // the new name later reads as a local rename.
    Outcome execute(ops::ConflictRename const& op)
    {
        NodeState const* local = find(m_view.local, op.id);
        auto path = local_path(op.id);
        if (!local || !path)
            return Outcome::Deferred;
        auto target = unique_path(parent_path(*path), op.name);
        if (!target)
            return Outcome::Failed;
        auto item = m_disk.at(*path);
        if (!item)
            return Outcome::Deferred;
        if (!m_disk.rename(*item, *m_disk.at(parent_path(*path)), last_part(*target)))
            return Outcome::Failed;
        NodeState next = *local;
        next.name = last_part(*target);
        m_view.local[op.id] = next;
        return Outcome::Applied;
    }

    // Removes the local item and its rows but leaves the server and the remote tree alone. As with
    // a local delete, unsynced changes anywhere in the subtree defer it.
    Outcome execute(ops::Evict const& op)
    {
        if (auto path = local_path(op.id)) {
            if (!item_clean(*path))
                return Outcome::Deferred;
            if (auto item = m_disk.at(*path))
                m_disk.remove(*item);
        }
        // The id list is built once, before the loop starts, so erasing rows does not disturb the
        // walk.
        for (auto const& id : subtree(m_view.local, op.id))
            m_view.local.erase(id);
        for (auto const& id : subtree(m_view.synced, op.id))
            m_view.synced.erase(id);
        return Outcome::Applied;
    }

    // All four are borrowed references; every lasting effect of an op lands in the caller's
    // objects.
    ModelServer& m_server;
    ModelDisk& m_disk;
    Source& m_source;
    View& m_view;
};

}

Outcome execute(ModelServer& server, ModelDisk& disk, Source& source, View& view, Op const& op)
{
    // A new Executor for each op carries nothing over, so the next op sees only what this one left
    // in the server, disk, source and view.
    return Executor(server, disk, source, view).run(op);
}

}
