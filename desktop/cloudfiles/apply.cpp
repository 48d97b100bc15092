#include "desktop/cloudfiles/apply.h"

#include <span>
#include <unordered_set>

#include "core/util/time.h"
#include "desktop/cloudfiles/cloud_errors.h"
#include "desktop/cloudfiles/store_paths.h"
#include "desktop/platform/cloudfiles/cf_result.h"

namespace drive {

namespace {

CfFsMetadata metadata_of(StreamEntry const& entry)
{
    CfFsMetadata metadata;
    metadata.modified_ms = entry.modified_ms.value_or(now_ms());
    metadata.directory = entry.kind == NodeKind::Folder;
    metadata.size = metadata.directory ? 0 : entry.size.value_or(0);
    return metadata;
}

bool is_not_found(CoreError const& error) { return hresult_of(error) == hresult_file_not_found; }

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
    run.folders.insert(parent.native());
    return {};
}

Result<void> create(CloudFiles& cloud, SyncRoot& root, ApplyRun& run, DesiredEntry const& desired)
{
    auto local = TRY(root_path_join(root.folder, desired.path));
    auto parent = desired.path.find('/') == std::string::npos ? root.folder : local.parent_path();
    TRY(ensure_parent(cloud, run, parent));
    auto identity = service_identity(desired.entry);
    CfPlaceholderCreateInfo info;
    info.name = local.filename().native();
    info.metadata = metadata_of(desired.entry);
    info.identity = format_file_identity(identity);
    info.mark_in_sync = true;
    info.disable_on_demand_population = info.metadata.directory;
    TRY(cloud.platform().create_placeholders(parent, std::span(&info, 1)));
    record_mapping(root, desired.path, desired.entry, identity, true);
    if (info.metadata.directory)
        run.folders.insert(local.native());
    else if (desired.entry.pinned)
        cloud.spawn_hydrate(local);
    return {};
}

Result<void> move(CloudFiles& cloud, SyncRoot& root, actions::Move const& move)
{
    auto from = TRY(root_path_join(root.folder, move.from));
    auto to = TRY(root_path_join(root.folder, move.to));
    (void)cloud.platform().create_folders(to.parent_path());
    // Never onto an existing entry: a file the user has there is not ours to replace.
    if (!cloud.platform().move(from, to))
        return fail(cloud_error("move"));
    root.known.move_at_or_below(move.from, move.to);
    return {};
}

// The stamp a content action may act on: the content handed to the store for a pending file;
// otherwise what is on disk now, provided the file still is in the state the plan assumed (a
// file the user wrote to is out of sync and is left for its settle).
Result<CfFileStamp> expected_stamp(CloudFiles& cloud, SyncRoot& root, DesiredEntry const& desired,
    std::filesystem::path const& local)
{
    auto known = root.known.find(desired.entry.id);
    if (known && !known->in_sync && known->stamp)
        return *known->stamp;
    auto attributes = TRY(cloud.platform().attributes(local));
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
    if (update.repin)
        (void)cloud.platform().set_pin_state(*handle, CfPinState::Unspecified);
    auto identity = service_identity(desired.entry);
    CfUpdate change;
    change.metadata = metadata_of(desired.entry);
    change.identity = format_file_identity(identity);
    change.mark_in_sync = true;
    change.dehydrate = true;
    change.expected_stamp = stamp;
    TRY(cloud.platform().update_placeholder(*handle, change));
    handle = {};
    record_mapping(root, desired.path, desired.entry, identity, true);
    if (update.repin) {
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
        if (!attributes.placeholder || !attributes.in_sync)
            return;
        if (auto removed = platform.remove(path); !removed && !is_not_found(removed.error()))
            failed = true;
    };
    auto top = platform.attributes(local);
    if (!top) {
        if (!is_not_found(top.error()))
            return fail(cloud_error("remove"));
    } else if (top->kind == CfEntryKind::Folder) {
        // Folders in the order found; deleted in the reverse order, so children go first.
        std::vector<std::pair<std::filesystem::path, CfAttributes>> folders { { local, *top } };
        for (size_t next = 0; next < folders.size(); ++next) {
            auto entries = platform.list(folders[next].first);
            if (!entries) {
                failed = failed || !is_not_found(entries.error());
                continue;
            }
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
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            auto left = platform.list(it->first);
            if (left && left->empty())
                remove_entry(it->first, it->second);
        }
    } else if (top->kind == CfEntryKind::File) {
        remove_entry(local, *top);
    }
    root.known.forget_at_or_below(remove.path);
    if (failed)
        return fail(cloud_error("remove"));
    return {};
}

Result<void> carry_out(CloudFiles& cloud, SyncRoot& root, ApplyRun& run, ProjectionAction const& action)
{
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
            if (auto earlier = previous.find(identity->node_id);
                earlier != previous.end() && earlier->second.identity == *identity)
                known_entry.stamp = earlier->second.stamp;
            known.insert_or_assign(identity->node_id, std::move(known_entry));
        }
    }
    return known;
}

Result<void> apply_action(CloudFiles& cloud, SyncRoot& root, ProjectionAction const& action)
{
    ApplyRun run;
    return carry_out(cloud, root, run, action);
}

void apply_projection(CloudFiles& cloud, SyncRoot& root)
{
    std::lock_guard hold(root.apply_lock);
    if (root.detached)
        return;
    cloud.count_projection();
    auto token = root.token();
    std::optional<Projection> projection;
    for (int pass = 0; pass < 2; ++pass) {
        if (!token)
            root.known.replace(known_from_disk(cloud.platform(), root, root.known.snapshot()));
        auto built = build_projection(*root.store, token, root.known);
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
    root.set_token(projection->token);
    ApplyRun run;
    for (auto const& action : projection->actions) {
        if (root.detached)
            return;
        auto done = carry_out(cloud, root, run, action);
        if (!done && cloud_error_text(done.error()) != "unsafe_name")
            root.set_token(std::nullopt);
    }
}

}
