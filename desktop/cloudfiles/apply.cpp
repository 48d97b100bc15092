/*
 * Brings a sync root's folder in line with the store. A projection is built from the root's saved
 * token or, without one, from a map of the placeholders found on disk; its actions are then
 * carried out in order. Each handler changes root.known only after the platform call it depends
 * on, so the map follows the disk. A failure other than an unsafe name clears the token, which
 * makes the next projection start from the disk. The projection holds the root's apply_lock
 * throughout, while a single action applied on its own takes no lock here.
 */
#include "desktop/cloudfiles/apply.h"

#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/util/time.h"
#include "desktop/cloudfiles/cloud_errors.h"
#include "desktop/cloudfiles/store_paths.h"
#include "desktop/platform/cloudfiles/cf_result.h"

namespace drive {

namespace {

CfFsMetadata metadata_of(StreamEntry const& entry)
{
    CfFsMetadata metadata;
    // An entry without a modification time gets the current time, so two calls for the same entry
    // can give different metadata.
    metadata.modified_ms = entry.modified_ms.value_or(now_ms());
    metadata.directory = entry.kind == NodeKind::Folder;
    metadata.size = metadata.directory ? 0 : entry.size.value_or(0);
    return metadata;
}

// Lets a removal treat an entry that is already gone as done.
bool is_not_found(CoreError const& error) { return hresult_of(error) == hresult_file_not_found; }

// The most creates handed to the platform at once; a detach is looked at between two calls.
constexpr size_t create_batch_size = 256;

// Parents this run has already seen to exist; a folder the user removes meanwhile only makes
// the create that needs it fail.
struct ApplyRun {
    std::unordered_set<std::string> folders;
};

Result<void> ensure_parent(CloudFiles& cloud, ApplyRun& run, std::filesystem::path const& parent)
{
    if (run.folders.contains(parent.native()))
        return {};
    if (!cloud.platform().create_folders(parent))
        return fail(cloud_error("parent"));
    // Remembered only after success, so a folder that could not be made is tried again by the next
    // create that needs it.
    run.folders.insert(parent.native());
    return {};
}

// The folder a store path's placeholder goes in.
std::filesystem::path parent_folder(SyncRoot const& root, std::string const& path, std::filesystem::path const& local)
{
    // A path without a slash lies directly in the root: "a.txt" gives the root folder,
    // "docs/a.txt" the local "docs".
    return path.find('/') == std::string::npos ? root.folder : local.parent_path();
}

// Creates the placeholders of `entries`, which all go in one folder, with one platform call:
// the platform then finds the folder once instead of once per entry. One result per entry.
std::vector<Result<void>> create_all(CloudFiles& cloud, SyncRoot& root, ApplyRun& run,
    std::span<DesiredEntry const* const> entries)
{
    // Results start as success and are overwritten on failure. infos, made and locals run in
    // parallel, and made[k] is the index in entries of infos[k]: if the second of three paths
    // cannot be joined, made is {0, 2}.
    std::vector<Result<void>> results(entries.size());
    std::vector<CfPlaceholderCreateInfo> infos;
    std::vector<size_t> made;
    std::vector<std::filesystem::path> locals;
    std::optional<std::filesystem::path> parent;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto const& desired = *entries[i];
        auto local = root_path_join(root.folder, desired.path);
        if (!local) {
            results[i] = fail(local.error());
            continue;
        }
        if (!parent)
            parent = parent_folder(root, desired.path, *local);
        auto info = placeholder_of(desired.entry);
        // An entry the platform never reached is not made.
        info.result = fail(hresult_error(hresult_fail));
        infos.push_back(std::move(info));
        made.push_back(i);
        locals.push_back(std::move(*local));
    }
    // Without a usable entry the parent was never set and must not be dereferenced below.
    if (infos.empty())
        return results;
    if (auto ready = ensure_parent(cloud, run, *parent); !ready) {
        for (auto i : made)
            results[i] = fail(ready.error());
        return results;
    }
    (void)cloud.platform().create_placeholders(*parent, std::span(infos));
    // The outcome is read from each info, not from the call as a whole, so placeholders that were
    // made are recorded even when others failed.
    for (size_t k = 0; k < infos.size(); ++k) {
        auto const& desired = *entries[made[k]];
        if (!infos[k].result) {
            results[made[k]] = fail(infos[k].result.error());
            continue;
        }
        record_mapping(root, desired.path, desired.entry, service_identity(desired.entry), true);
        // A folder just made needs no check when a later batch goes into it. A pinned file gets
        // its content through a separate hydration, since the placeholder is created without it.
        if (infos[k].metadata.directory)
            run.folders.insert(locals[k].native());
        else if (desired.entry.pinned)
            cloud.spawn_hydrate(locals[k]);
    }
    return results;
}

Result<void> create(CloudFiles& cloud, SyncRoot& root, ApplyRun& run, DesiredEntry const& desired)
{
    // A batch of one, so that single and grouped creates follow the same steps; front() is valid
    // because there is one result per entry.
    DesiredEntry const* one[] = { &desired };
    return std::move(create_all(cloud, root, run, one).front());
}

Result<void> move(CloudFiles& cloud, SyncRoot& root, actions::Move const& move)
{
    // Both paths are resolved before anything changes, so a bad name leaves the disk and the map
    // as they were. A failure to create the target's parent is not reported by itself; the move
    // that follows decides the outcome.
    auto from = TRY(root_path_join(root.folder, move.from));
    auto to = TRY(root_path_join(root.folder, move.to));
    (void)cloud.platform().create_folders(to.parent_path());
    // Never onto an existing entry: a file the user has there is not ours to replace.
    if (!cloud.platform().move(from, to))
        return fail(cloud_error("move"));
    // The entries below a moved folder went along with it on disk, so their paths in the map have
    // to change too.
    root.known.move_at_or_below(move.from, move.to);
    return {};
}

// The stamp a content action may act on: the content handed to the store for a pending file;
// otherwise what is on disk now, provided the file still is in the state the plan assumed (a
// file the user wrote to is out of sync and is left for its settle).
Result<CfFileStamp> expected_stamp(CloudFiles& cloud, SyncRoot& root, DesiredEntry const& desired,
    std::filesystem::path const& local)
{
    // For a pending file the recorded stamp is returned, not the current one: reading it afresh
    // would accept content written since the hand-over.
    auto known = root.known.find(desired.entry.id);
    if (known && !known->in_sync && known->stamp)
        return *known->stamp;
    auto attributes = TRY(cloud.platform().attributes(local));
    // Refuses when the map says in sync but the disk does not, which means a local write came in
    // between. An entry missing from the map, or out of sync without a stamp, passes with its
    // current stamp.
    if (attributes.kind != CfEntryKind::File || (known && known->in_sync && !attributes.in_sync))
        return fail(hresult_error(hresult_fail));
    return attributes.stamp;
}

Result<void> update(CloudFiles& cloud, SyncRoot& root, actions::Update const& update)
{
    auto const& desired = update.entry;
    auto local = TRY(root_path_join(root.folder, desired.path));
    auto handle = cloud.platform().open_placeholder(local);
    if (!handle)
        return fail(cloud_error("open"));
    auto stamp = TRY(expected_stamp(cloud, root, desired, local));
    // The pin is lifted first because the platform does not dehydrate a pinned file; it is set
    // again after the update.
    if (update.repin)
        (void)cloud.platform().set_pin_state(*handle, CfPinState::Unspecified);
    auto identity = service_identity(desired.entry);
    CfUpdate change;
    change.metadata = metadata_of(desired.entry);
    change.identity = format_file_identity(identity);
    change.mark_in_sync = true;
    // Drops the local content of the old revision, so that the next read fetches the new one. The
    // expected stamp ties this to the content that was checked above.
    change.dehydrate = true;
    change.expected_stamp = stamp;
    TRY(cloud.platform().update_placeholder(*handle, change));
    // Closes the handle before the same placeholder is opened again below.
    handle = {};
    record_mapping(root, desired.path, desired.entry, identity, true);
    if (update.repin) {
        // The update is done and recorded by now, so failing to open the file again does not make
        // the action fail.
        if (auto again = cloud.platform().open_placeholder(local)) {
            (void)cloud.platform().set_pin_state(*again, CfPinState::Pinned);
            cloud.spawn_hydrate(local);
        }
    }
    return {};
}

Result<void> mark_in_sync(CloudFiles& cloud, SyncRoot& root, actions::MarkInSync const& mark)
{
    auto const& desired = mark.entry;
    auto local = TRY(root_path_join(root.folder, desired.path));
    auto handle = cloud.platform().open_placeholder(local);
    if (!handle)
        return fail(cloud_error("open"));
    auto stamp = TRY(expected_stamp(cloud, root, desired, local));
    auto identity = service_identity(desired.entry);
    // Unlike an update, this sets neither metadata nor dehydrate: the content stays on disk and
    // only the identity and the sync state change.
    CfUpdate change;
    change.identity = format_file_identity(identity);
    change.mark_in_sync = true;
    change.expected_stamp = stamp;
    TRY(cloud.platform().update_placeholder(*handle, change));
    record_mapping(root, desired.path, desired.entry, identity, true);
    return {};
}

// Deletes what the service removed: placeholders in sync only, never through a link, and a
// folder only once nothing else is left in it. Files that are not in sync hold the user's
// changes; links and plain entries are the user's own.
Result<void> remove(CloudFiles& cloud, SyncRoot& root, actions::Remove const& remove)
{
    auto& platform = cloud.platform();
    auto local = TRY(root_path_join(root.folder, remove.path));
    bool failed = false;
    // Deletes one entry when it is an in-sync placeholder; folders are looked at again after
    // their content.
    auto remove_entry = [&](std::filesystem::path const& path, CfAttributes const& attributes) {
        // Skipping an entry is not a failure: it stays on disk and the action still counts as
        // done.
        if (!attributes.placeholder || !attributes.in_sync)
            return;
        if (auto removed = platform.remove(path); !removed && !is_not_found(removed.error()))
            failed = true;
    };
    auto top = platform.attributes(local);
    if (!top) {
        // A path that is already gone is no error, and the map is still cleaned up below.
        if (!is_not_found(top.error()))
            return fail(cloud_error("remove"));
    } else if (top->kind == CfEntryKind::Folder) {
        // Folders in the order found; deleted in the reverse order, so children go first.
        std::vector<std::pair<std::filesystem::path, CfAttributes>> folders { { local, *top } };
        // Goes by index because the body appends to the vector, which can invalidate iterators and
        // references.
        for (size_t next = 0; next < folders.size(); ++next) {
            auto entries = platform.list(folders[next].first);
            if (!entries) {
                failed = failed || !is_not_found(entries.error());
                continue;
            }
            // A copy for the same reason: a reference into the vector could dangle after the first
            // subfolder is added.
            auto folder = folders[next].first;
            for (auto const& entry : *entries) {
                auto path = folder / entry.name;
                if (entry.kind == CfEntryKind::Link || entry.kind == CfEntryKind::Other)
                    continue;
                auto attributes = platform.attributes(path);
                if (!attributes)
                    continue;
                if (attributes->kind == CfEntryKind::Folder)
                    folders.emplace_back(path, *attributes);
                else if (attributes->kind == CfEntryKind::File)
                    remove_entry(path, *attributes);
            }
        }
        // A parent is added before its children, so the reverse order reaches it after them: found
        // as docs, docs/a, docs/a/b, the folders are deleted as docs/a/b, docs/a, docs.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            auto left = platform.list(it->first);
            // A folder that still holds a file of the user is not empty and stays, as do the
            // folders above it, without counting as a failure.
            if (left && left->empty())
                remove_entry(it->first, it->second);
        }
    } else if (top->kind == CfEntryKind::File) {
        remove_entry(local, *top);
    }
    // Done even when something could not be deleted. The failure returned below makes a projection
    // drop its token, and the next one finds the remaining placeholders on disk again.
    root.known.forget_at_or_below(remove.path);
    if (failed)
        return fail(cloud_error("remove"));
    return {};
}

Result<void> carry_out(CloudFiles& cloud, SyncRoot& root, ApplyRun& run, ProjectionAction const& action)
{
    // The last branch takes whatever the others did not, and remove accepts only actions::Remove,
    // so a new action type needs its own branch before this compiles.
    return std::visit(
        [&](auto const& item) -> Result<void> {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, actions::Create>)
                return create(cloud, root, run, item.entry);
            else if constexpr (std::is_same_v<T, actions::Move>)
                return move(cloud, root, item);
            else if constexpr (std::is_same_v<T, actions::Update>)
                return update(cloud, root, item);
            else if constexpr (std::is_same_v<T, actions::MarkInSync>)
                return mark_in_sync(cloud, root, item);
            else
                return remove(cloud, root, item);
        },
        action);
}

}

FileIdentity service_identity(StreamEntry const& entry) { return FileIdentity { entry.id, entry.revision_id, false }; }

CfPlaceholderCreateInfo placeholder_of(StreamEntry const& entry)
{
    CfPlaceholderCreateInfo info;
    info.name = entry.name;
    info.metadata = metadata_of(entry);
    info.identity = format_file_identity(service_identity(entry));
    info.mark_in_sync = true;
    // Set for folders alone: their children are placed by create actions of their own, not when
    // the folder is first opened.
    info.disable_on_demand_population = info.metadata.directory;
    return info;
}

void record_mapping(SyncRoot& root, std::string path, StreamEntry const& entry, FileIdentity identity, bool in_sync,
    std::optional<CfFileStamp> stamp)
{
    root.known.record(entry.id,
        KnownEntry { std::move(path), std::move(identity), entry.kind == NodeKind::Folder, in_sync, std::move(stamp) });
}

KnownMap known_from_disk(CfPlatform& platform, SyncRoot const& root, KnownMap const& previous)
{
    KnownMap known;
    std::vector<std::filesystem::path> stack { root.folder };
    while (!stack.empty()) {
        auto folder = std::move(stack.back());
        stack.pop_back();
        auto entries = platform.list(folder);
        if (!entries)
            continue;
        for (auto const& entry : *entries) {
            if (entry.kind == CfEntryKind::Link || entry.kind == CfEntryKind::Other)
                continue;
            auto path = folder / entry.name;
            // Pushed before the placeholder checks, so a plain folder of the user is still
            // searched for placeholders inside it.
            if (entry.kind == CfEntryKind::Folder)
                stack.push_back(path);
            auto store_path = relative_path(root.folder, path);
            if (!store_path)
                continue;
            auto handle = platform.open_placeholder(path);
            if (!handle)
                continue;
            auto info = platform.placeholder_info(*handle);
            if (!info || !*info)
                continue;
            auto identity = parse_file_identity((*info)->identity);
            if (!identity)
                continue;
            KnownEntry known_entry { std::move(*store_path), *identity, entry.kind == CfEntryKind::Folder, (*info)->in_sync,
                std::nullopt };
            // The stamp is not read from the disk here, so it is carried over from the previous
            // map, but only when the whole identity matches. A stamp kept across a change of
            // revision would vouch for content it was not taken from.
            if (auto earlier = previous.find(identity->node_id);
                earlier != previous.end() && earlier->second.identity == *identity)
                known_entry.stamp = earlier->second.stamp;
            // When two placeholders carry the same node id, the one visited last wins.
            known.insert_or_assign(identity->node_id, std::move(known_entry));
        }
    }
    return known;
}

Result<void> apply_action(CloudFiles& cloud, SyncRoot& root, ProjectionAction const& action)
{
    // Starts with no folders seen, so the parent is checked again for each single action. The
    // token is left alone; dealing with a failure is up to the caller.
    ApplyRun run;
    return carry_out(cloud, root, run, action);
}

void apply_projection(CloudFiles& cloud, SyncRoot& root)
{
    std::lock_guard hold(root.apply_lock);
    // Looked at only once the lock is held, because the root may have been detached while this
    // call waited.
    if (root.detached)
        return;
    cloud.count_projection();
    auto token = root.token();
    std::optional<Projection> projection;
    // Two passes are enough. The first uses the saved token; if the store answers with a full
    // projection instead, the token is dropped and the second pass compares against the disk. With
    // no token, whatever is built is accepted, so the loop cannot ask for a third.
    for (int pass = 0; pass < 2; ++pass) {
        if (!token)
            root.known.replace(known_from_disk(cloud.platform(), root, root.known.snapshot()));
        auto built = build_projection(*root.store, token, root.known);
        // The token has not been replaced yet, so the next call starts from the same place.
        if (!built)
            return;
        if (token && built->full) {
            // The store cannot go on from the token: start again from the disk.
            token.reset();
            continue;
        }
        projection = std::move(*built);
        break;
    }
    if (!projection)
        return;
    // Stored before the actions run, because a failure below clears it; stored afterwards, it
    // would undo that.
    root.set_token(projection->token);
    ApplyRun run;
    auto const& actions = projection->actions;
    bool complete = true;
    std::vector<DesiredEntry const*> batch;
    for (size_t next = 0; next < actions.size();) {
        if (root.detached)
            return;
        std::vector<Result<void>> results;
        // Creates follow one another folder by folder: those of one folder go together.
        batch.clear();
        std::string_view folder;
        // Collects consecutive creates with the same parent, up to the batch limit. Creates of
        // docs/a, docs/b and pics/c give a batch of two, then pics/c by itself.
        for (size_t at = next; at < actions.size() && batch.size() < create_batch_size; ++at) {
            auto const* create = std::get_if<actions::Create>(&actions[at]);
            if (!create)
                break;
            auto const& path = create->entry.path;
            auto slash = path.rfind('/');
            std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
            // The batch has to be tested as well: an empty parent is also what entries directly in
            // the root have, so it cannot stand for "no folder yet".
            if (!batch.empty() && parent != folder)
                break;
            folder = parent;
            batch.push_back(&create->entry);
        }
        // A lone create or an action of another kind goes through carry_out. Either branch moves
        // next forward by at least one, so the loop ends.
        if (batch.size() > 1) {
            results = create_all(cloud, root, run, batch);
            next += batch.size();
        } else {
            results.push_back(carry_out(cloud, root, run, actions[next]));
            next++;
        }
        for (auto const& done : results) {
            // A name that is unsafe stays so on a retry, so it neither forces a fresh start from
            // the disk nor holds back the shown position. Other errors do both, and the remaining
            // actions are still carried out.
            if (!done && cloud_error_text(done.error()) != "unsafe_name") {
                root.set_token(std::nullopt);
                complete = false;
            }
        }
    }
    // Every change up to the token is in the folder now: the drive's report may say so.
    if (auto shown = parse_change_token(projection->token); complete && shown && !root.detached)
        root.store->set_shown(MirrorPosition { shown->epoch, shown->change });
}

}
