/*
 * Carries out queued discards and then queued imports on the drive's folder, and hands each
 * request's result to the engine in a single commit. An import walks or makes its folders, puts
 * the file in place, hashes what is then on disk and records it under the import's own id. While
 * it works, changes gather in a WriteSet and are applied to a private EngineView as well, so later
 * path lookups see folders that are not committed yet. A request that cannot go on now returns
 * before its commit and stays queued, while one with a bad name, source or replaced node is
 * rejected with a notice.
 */
#include "core/runner/imports.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/executor/executor.h"
#include "core/executor/local_ops.h"
#include "core/fs/beneath.h"
#include "core/fs/fd_io.h"
#include "core/planner/conflict_name.h"
#include "core/model/local_path.h"
#include "core/util/time.h"

namespace drive {

namespace {

// Reads errno at the moment of the call. In copy_into it is evaluated as the argument of undo,
// before undo's unlinkat can overwrite the value.
CoreError last_error() { return CoreError::from_errno(errno); }

bool same_name(std::string_view a, std::string_view b) { return a == b || differs_only_in_case(a, b); }

// The first node by id of `tree` that is a folder below `parent` named `name` in any case.
NodeState const* child_folder(NodeMap const& tree, Uuid const& parent, std::string_view name)
{
    // Nodes are keyed by id and not by parent, so each lookup passes over the tree until it finds
    // a match.
    for (auto const& [id, node] : tree) {
        if (node.kind == NodeKind::Folder && node.parent_id == parent && same_name(node.name, name))
            return &node;
    }
    return nullptr;
}

// Copies the open `source` into a new file `name` of `folder_fd`; the new file is removed again
// when the copy fails.
Result<void> copy_into(int source_fd, int folder_fd, std::string const& name, mode_t mode)
{
    // O_EXCL makes the open fail on any existing name, a link included. That is why undo, defined
    // only after this succeeds, can unlink the name: the file there was created by this call.
    int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(last_error());
    UniqueFd target(fd);
    auto undo = [&](CoreError error) -> Result<void> {
        ::unlinkat(folder_fd, name.c_str(), 0);
        return fail(std::move(error));
    };
    // The handle's position depends on what was read through it before; rewinding makes the copy
    // start at byte 0.
    if (::lseek(source_fd, 0, SEEK_SET) < 0)
        return undo(last_error());
    // The buffer holds 65536 bytes. If reads fill it, a file of 200000 bytes takes three full
    // rounds and one of 3392 bytes, and the next read returns 0 and ends the loop. A short read is
    // fine, since only the bytes received are written.
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        auto got = read_some(source_fd, buffer);
        if (!got)
            return undo(got.error());
        if (*got == 0)
            break;
        if (auto written = write_all(target.get(), std::span<uint8_t const>(buffer.data(), *got)); !written)
            return undo(written.error());
    }
    // The bytes are forced to disk before the caller renames the file, so that a crash after the
    // rename does not leave the target name on content that was never written.
    if (::fsync(target.get()) != 0)
        return undo(last_error());
    return {};
}

// Whether the import's source names the very entry `target_full` (the same inode with a single
// name): deleting the source would then delete the imported file.
bool source_is_target(std::string const& source, std::string const& target_full)
{
    struct stat a { };
    struct stat b { };
    if (::lstat(source.c_str(), &a) != 0 || ::lstat(target_full.c_str(), &b) != 0)
        return false;
    // After placement by hard link both paths share an inode with two names, so this is false and
    // the source name can go. Equal inodes with a link count of 1 mean both paths reach one
    // directory entry.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink <= 1;
}

// Deletes a finished import's source; a failure leaves it (the import is recorded already).
void delete_source(std::string const& source, std::optional<std::string> const& target_full)
{
    if (target_full && source_is_target(source, *target_full))
        return;
    struct stat info { };
    // Only a regular file is unlinked: a link or folder that has taken the source's place since
    // the import began is left there.
    if (::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        ::unlink(source.c_str());
}

// Both values are successes. Done covers a rejection as well as a placed file; LeftQueued means
// that nothing was committed for the request.
enum class Outcome { Done, LeftQueued };

// The state of one attempt at an import. The context and the import are borrowed and must outlive
// it; the view is its own and moves ahead of the engine's as folders are made, in step with the
// write set.
struct ImportWork {
    ImportContext& context;
    Import const& import;
    EngineView view;
    WriteSet write_set;
};

Result<void> reject_import_step(ImportContext& context, Import const& import, std::string const& reason)
{
    // The rejection is committed before the notice goes out, so a failed commit returns the error
    // without telling the user of a refusal that was not stored.
    TRY(context.engine.reject_import(WriteSet {}, import));
    // The user's original stays where it is: a refused import must not lose it.
    if (context.post_notice)
        context.post_notice(import.name, reason);
    return {};
}

Result<void> finish_import_step(ImportContext& context, Import const& import, WriteSet const& write_set,
    std::string const& target_full)
{
    // When this commit fails, TRY returns before the source is deleted, and the original is still
    // there for the next attempt.
    TRY(context.engine.finish_import(write_set, import, now_ms()));
    delete_source(import.source, target_full);
    return {};
}

// Gives a folder that no tree or index knows a new id and records it in the Local tree alone. Its
// absence from Synced marks it as new on this computer.
void record_new_folder(ImportWork& work, std::string const& path, Uuid const& parent, std::string const& name, Uuid& into)
{
    // A separate set holds just this folder, because the entries gathered earlier are in the view
    // already; it is then appended to the import's set.
    WriteSet fresh;
    NodeState node;
    node.id = new_id();
    node.parent_id = parent;
    node.name = name;
    node.kind = NodeKind::Folder;
    node.version = 0;
    fresh.put_index_entry(folder_index_entry(path, node.id));
    fresh.put_node(Tree::Local, node);
    view_apply_write_set(work.view, fresh);
    work.write_set.index_puts.insert(work.write_set.index_puts.end(), fresh.index_puts.begin(), fresh.index_puts.end());
    work.write_set.node_puts.insert(work.write_set.node_puts.end(), fresh.node_puts.begin(), fresh.node_puts.end());
    // Assigned last, because walk_folders passes the same variable as both parent and into. An
    // earlier write would change the parent while it is still being read.
    into = node.id;
}

// Walks or makes the import's folder chain below its parent; none leaves the import queued.
Result<std::optional<Uuid>> walk_folders(ImportWork& work)
{
    auto& context = work.context;
    // The import's parent may so far exist only in the remote tree. It is made here first, as the
    // paths of the folders below build on it.
    if (!TRY(ensure_local_folder(context, work.view, work.write_set, work.import.parent_id)))
        return std::optional<Uuid>();
    Uuid parent = work.import.parent_id;
    for (auto const& name : work.import.folders) {
        // The local tree is asked first, then the remote one, then the disk. A remote match keeps
        // the service's id and spelling, so "REMOTE" leads to the existing "Remote" and no second
        // folder is made beside it.
        if (auto const* local = child_folder(work.view.local, parent, name)) {
            parent = local->id;
            continue;
        }
        if (auto const* remote = child_folder(work.view.remote, parent, name)) {
            Uuid id = remote->id;
            if (!TRY(ensure_local_folder(context, work.view, work.write_set, id)))
                return std::optional<Uuid>();
            parent = id;
            continue;
        }
        auto path = child_path(work.view, parent, name);
        if (!path)
            return std::optional<Uuid>();
        auto stat = TRY(local_metadata(context.local_root.path, *path));
        if (!stat) {
            TRY(create_local_dir(context.local_root, *path));
            record_new_folder(work, *path, parent, name, parent);
        } else if (stat->kind == NodeKind::Folder) {
            // The folder is on disk but was not found as a child in either tree. An index entry
            // for its path already gives it an id, which is reused; without one it is recorded as
            // new.
            if (auto entry = work.view.index.find(*path); entry != work.view.index.end())
                parent = entry->second.id;
            else
                record_new_folder(work, *path, parent, name, parent);
        } else {
            // Folders made earlier in this walk stay on disk although their records are dropped
            // with the work set. A later attempt finds them there and records them then.
            return std::optional<Uuid>();
        }
    }
    return std::optional<Uuid>(parent);
}

// Where the file goes, relative to the drive. conflict_of is set only when the name was taken by
// an item the index knows.
struct Target {
    std::string path;
    std::optional<Uuid> conflict_of;
};

// Places the source at the target (a replace always writes; a new file only where nothing is)
// and records it with `parent`.
Result<void> place_and_record(ImportWork& work, Target const& target, Uuid const& parent)
{
    auto& context = work.context;
    auto const& root = context.local_root;
    auto full = TRY(join_local_path(root.path, target.path));
    // A new file whose target exists gets here only when import_new_file found equal content
    // there. The file in place is then kept and recorded without a write.
    bool write = work.import.replaces || !TRY(local_metadata(root.path, target.path)).has_value();
    if (write)
        TRY(place_import_file(work.import.source, root, target.path, work.import.id));
    // Hashed from the target and not from the source, so the record describes what the drive holds
    // even when nothing was written.
    auto manifest = TRY(hash_local_file(root, target.path));
    auto stat = TRY(local_metadata(root.path, target.path));
    if (!stat)
        return fail(CoreError::not_found(target.path));
    auto entry = new_index_entry(*stat, target.path, work.import.id, manifest.content_hash);
    if (target.conflict_of) {
        entry.conflict_of = target.conflict_of;
        entry.conflict_reason = "name";
    }
    work.write_set.put_index_entry(std::move(entry));
    NodeState node;
    auto slash = target.path.rfind('/');
    // The name comes from the path, since a conflict name or the replaced file's name can differ
    // from the import's. "Docs/a.txt" gives "a.txt"; a path without a slash is the name itself.
    node.name = slash == std::string::npos ? target.path : target.path.substr(slash + 1);
    node.id = work.import.id;
    node.version = 0;
    node.parent_id = parent;
    node.kind = NodeKind::File;
    node.content_hash = manifest.content_hash;
    work.write_set.put_node(Tree::Local, node);
    return finish_import_step(context, work.import, work.write_set, full);
}

Result<Outcome> import_new_file(ImportWork& work)
{
    auto parent = TRY(walk_folders(work));
    if (!parent)
        return Outcome::LeftQueued;
    auto folder = local_node_path(work.view, *parent);
    if (!folder)
        return Outcome::LeftQueued;
    auto const& root = work.context.local_root;
    Target target { join_child_path(*folder, work.import.name), std::nullopt };
    // same_file_content is false on any failure, so a folder or an unreadable file at the target
    // also leads to a conflict name, and what is there stays untouched.
    if (TRY(local_metadata(root.path, target.path)) && !same_file_content(work.import.source, root, target.path)) {
        // The lookup must come before target.path is changed below, because it needs the path of
        // the item that holds the wanted name.
        if (auto entry = work.view.index.find(target.path); entry != work.view.index.end())
            target.conflict_of = entry->second.id;
        auto name = conflict_name(work.import.name, conflict_name_context(work.context.device_name));
        target.path = TRY(unique_local_path(root, *folder, name));
    }
    TRY(place_and_record(work, target, *parent));
    return Outcome::Done;
}

// For a replacement the import's id is the id of the node to replace. The target comes from that
// node, by its local path if it has one and else by its remote parent and name, not from the
// import's name or folders.
Result<Outcome> import_replacement(ImportWork& work)
{
    auto const& import = work.import;
    auto remote = work.view.remote.find(import.id);
    if (remote == work.view.remote.end() || remote->second.kind == NodeKind::Folder) {
        TRY(reject_import_step(work.context, import, "replaced_missing"));
        return Outcome::Done;
    }
    // Copied out of the view, because ensure_local_folder changes the view before the node is used
    // again.
    NodeState const replaced = remote->second;
    auto path = local_node_path(work.view, import.id);
    std::optional<Uuid> parent;
    if (path && !path->empty()) {
        parent = work.view.local.at(import.id).parent_id;
    } else {
        if (!replaced.parent_id) {
            TRY(reject_import_step(work.context, import, "replaced_missing"));
            return Outcome::Done;
        }
        if (!TRY(ensure_local_folder(work.context, work.view, work.write_set, *replaced.parent_id)))
            return Outcome::LeftQueued;
        path = child_path(work.view, replaced.parent_id, replaced.name);
        if (!path)
            return Outcome::LeftQueued;
        // The new content then counts as a local edit of the remote file.
        work.write_set.put_node(Tree::Synced, replaced);
        parent = replaced.parent_id;
    }
    if (!parent)
        return Outcome::LeftQueued;
    TRY(place_and_record(work, Target { *path, std::nullopt }, *parent));
    return Outcome::Done;
}

Result<void> process_import(ImportContext& context, Import const& import)
{
    // Checked before the disk is touched: a name such as "bad/name" or ".." would lead somewhere
    // other than to a child of its folder. The name of a replacement must pass too, although its
    // target does not use it.
    bool names_valid = is_valid_name(import.name);
    for (auto const& folder : import.folders)
        names_valid = names_valid && is_valid_name(folder);
    if (!names_valid)
        return reject_import_step(context, import, "invalid_name");
    // Only a regular file is taken, checked on an open handle; a link is never followed.
    if (!open_regular_file_at(AT_FDCWD, import.source))
        return reject_import_step(context, import, "source_missing");
    ImportWork work { context, import, context.engine.view(), WriteSet {} };
    // A request left queued commits nothing: its work set is dropped with `work`.
    if (import.replaces)
        TRY(import_replacement(work));
    else
        TRY(import_new_file(work));
    return {};
}

// Returns whether the discard was committed (an import carrying its id is then cancelled).
Result<bool> process_discard(ImportContext& context, Uuid const& node_id, std::vector<Import> const& imports)
{
    // An import that waits under the discarded id is cancelled in the same commit as the discard,
    // so the two requests leave the queues together.
    std::optional<Import> cancelled;
    for (auto const& import : imports) {
        if (import.id == node_id) {
            cancelled = import;
            break;
        }
    }
    EngineView const& view = context.engine.view();
    WriteSet write_set;
    auto path = local_node_path(view, node_id);
    if (path && !path->empty()) {
        // Content that has not reached the service exists only here: the discard waits until
        // it has been synced rather than destroy it.
        if (!TRY(local_item_clean(context.local_root, view.index, view.synced, *path)))
            return false;
        auto local = view.local.find(node_id);
        bool is_file = local == view.local.end() || local->second.kind == NodeKind::File;
        // The removal comes before the commit. If it fails, the records still stand and the
        // discard stays queued for another attempt.
        TRY(remove_local(context.local_root, *path, is_file));
        for (auto const* entry : index_entries_under(view, *path))
            write_set.delete_index_entry(entry->path);
    }
    auto local_ids = local_subtree_ids(view, node_id);
    for (auto const& id : local_ids)
        write_set.delete_node(Tree::Local, id);
    // The Synced nodes go too: one left there without a local counterpart would read as deleted by
    // the user. The Remote tree is not touched, so the service keeps the item.
    for (auto const& id : synced_subtree_ids(view, node_id))
        write_set.delete_node(Tree::Synced, id);
    TRY(context.engine.commit_discard(write_set, local_ids, cancelled, node_id));
    // A cancelled import's source is the user's file, which never reached the drive: it stays.
    if (context.transfer_registry) {
        // Done only after the commit, so a discard that fails or waits leaves the transfer's pause
        // and progress as they were.
        context.transfer_registry->unpause(node_id);
        context.transfer_registry->finish(node_id);
    }
    return cancelled.has_value();
}

}

// Derived from the id alone, so a repeated attempt meets the leftover of its own import and not
// another's.
std::string import_temp_name(Uuid const& id) { return std::string(temp_download_prefix) + id.to_string() + ".tmp"; }

Result<bool> process_imports(ImportContext& context)
{
    auto [imports, discards] = TRY(list_imports(context.engine));
    if (imports.empty() && discards.empty())
        return false;
    TRY(context.engine.refresh_snapshot());
    // The list of imports was read before the discards ran and still holds the cancelled ones;
    // this set keeps the second loop from placing them.
    std::set<Uuid> cancelled;
    for (auto const& node_id : discards) {
        if (TRY(process_discard(context, node_id, imports)))
            cancelled.insert(node_id);
    }
    for (auto const& import : imports) {
        if (!cancelled.contains(import.id))
            TRY(process_import(context, import));
    }
    return true;
}

Result<bool> ensure_local_folder(ImportContext& context, EngineView& view, WriteSet& write_set, Uuid const& folder_id)
{
    std::vector<NodeState> missing; // innermost first
    std::optional<Uuid> current = folder_id;
    // Climbs from the folder to the nearest ancestor that has a local path. With A local and B/C
    // missing below it, the list becomes C, B.
    while (current && !local_node_path(view, *current)) {
        auto remote = view.remote.find(*current);
        if (remote == view.remote.end() || remote->second.kind != NodeKind::Folder)
            return false;
        // Bounds the climb, which would not end if the parent ids formed a loop.
        if (missing.size() > 4096)
            return false;
        missing.push_back(remote->second);
        current = remote->second.parent_id;
    }
    // Outermost first: B must be in the view before the path of C can be formed from it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        NodeState const& folder = *it;
        auto path = child_path(view, folder.parent_id, folder.name);
        if (!path)
            return false;
        auto stat = TRY(local_metadata(context.local_root.path, *path));
        if (stat && stat->kind != NodeKind::Folder)
            return false;
        if (!stat)
            TRY(create_local_dir(context.local_root, *path));
        WriteSet fresh;
        fresh.put_index_entry(folder_index_entry(*path, folder.id));
        NodeState local = folder;
        // The Local copy drops the version and revision, while the Synced copy keeps the remote
        // node whole. Being in both trees, the folder counts as already synced and not as newly
        // made here.
        local.version = 0;
        local.revision_id.reset();
        fresh.put_node(Tree::Local, local);
        fresh.put_node(Tree::Synced, folder);
        view_apply_write_set(view, fresh);
        write_set.index_puts.insert(write_set.index_puts.end(), fresh.index_puts.begin(), fresh.index_puts.end());
        write_set.node_puts.insert(write_set.node_puts.end(), fresh.node_puts.begin(), fresh.node_puts.end());
    }
    return true;
}

Result<void> place_import_file(std::string const& source, LocalRoot const& root, std::string_view target, Uuid const& id)
{
    // The handle stays open to the end: it fixes which file was checked, and the copy reads from
    // it if the link fails.
    auto source_file = TRY(open_regular_file_at(AT_FDCWD, source));
    struct stat source_info { };
    if (::fstat(source_file.get(), &source_info) != 0)
        return fail(last_error());
    auto parent = TRY(open_parent_beneath(root.path, target));
    // A leftover under this name is removed first, because both linkat and the exclusive create in
    // copy_into fail on a name that exists.
    std::string temp = import_temp_name(id);
    ::unlinkat(parent.folder.get(), temp.c_str(), 0);
    bool linked = false;
    // Linking by name does not follow a final link; the result must be the file checked above,
    // else the source was swapped in between and the open handle is copied instead.
    if (::linkat(AT_FDCWD, source.c_str(), parent.folder.get(), temp.c_str(), 0) == 0) {
        struct stat linked_info { };
        linked = ::fstatat(parent.folder.get(), temp.c_str(), &linked_info, AT_SYMLINK_NOFOLLOW) == 0
            && linked_info.st_dev == source_info.st_dev && linked_info.st_ino == source_info.st_ino;
        if (!linked)
            ::unlinkat(parent.folder.get(), temp.c_str(), 0);
    }
    // Keeps the permission bits and adds read and write for the owner, so a source with mode 0444
    // asks for 0644, before the umask applies.
    if (!linked)
        TRY(copy_into(source_file.get(), parent.folder.get(), temp, (source_info.st_mode & 0777) | 0600));
    if (::renameat(parent.folder.get(), temp.c_str(), parent.folder.get(), parent.name.c_str()) != 0)
        return fail(last_error());
    ::fsync(parent.folder.get());
    return {};
}

bool same_file_content(std::string const& source, LocalRoot const& root, std::string_view target)
{
    auto full = join_local_path(root.path, target);
    if (!full)
        return false;
    auto a = chunk_and_hash_file(source);
    auto b = chunk_and_hash_file(*full);
    // Both files must have been hashed: two that cannot be read are not taken as equal, and the
    // caller then keeps them apart.
    return a && b && a->size == b->size && a->content_hash == b->content_hash;
}

}
