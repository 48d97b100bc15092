/*
 * Carries local changes in a sync root's folder over to its store: a file or folder without an
 * identity becomes an item, and new content of a placeholder becomes an update of its item.
 * settle_path works through a queue of paths under the root's settle_lock; for each, settle_one
 * reads the state on disk and lets settle_decision choose. Files are staged with copy_to_temp,
 * handed to the store, and then recorded with a pending identity and the stamp of the staged copy,
 * which is how a later settle tells a new edit from content already queued. The remaining
 * functions translate between store paths, items and local paths, and drop local content.
 */
#include "desktop/cloudfiles/settle.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include "core/model/local_path.h"
#include "core/stream/local_ops.h"
#include "core/stream/name_key.h"
#include "desktop/cloudfiles/apply.h"
#include "desktop/cloudfiles/cloud_errors.h"
#include "desktop/cloudfiles/projection.h"
#include "desktop/cloudfiles/store_paths.h"

namespace drive {

namespace {

// Wall-clock time, because it is compared with last-write times of files; a steady clock has no
// common origin with them.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Written within the quiet time: an application is probably still writing it. A last-write
// time in the future does not count.
bool being_written(CfFileStamp const& stamp, std::chrono::milliseconds quiet)
{
    int64_t now = now_ns();
    int64_t quiet_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
    // With a quiet time of 2000 ms, a file written 500 ms ago counts and one written exactly 2000
    // ms ago does not. Without the first test a future time would give a negative age, below the
    // quiet time, and the file would be put off until the clock caught up.
    return now >= stamp.modified_ns && now - stamp.modified_ns < quiet_ns;
}

struct PlaceholderReading {
    std::optional<FileIdentity> identity;
    bool in_sync = false;
};

// A placeholder that cannot be opened or read gives the same empty identity as a plain file, and
// settle_decision then takes the path for a new item.
PlaceholderReading read_placeholder(CfPlatform& platform, std::filesystem::path const& local)
{
    PlaceholderReading reading;
    auto handle = platform.open_placeholder(local);
    if (!handle)
        return reading;
    auto info = platform.placeholder_info(*handle);
    if (!info || !*info)
        return reading;
    reading.identity = parse_file_identity((*info)->identity);
    reading.in_sync = (*info)->in_sync;
    return reading;
}

// A failure is dropped here because the item is in the store by now; the next settle finds it
// again through convert_earlier_item.
void convert(CfPlatform& platform, std::filesystem::path const& local, FileIdentity const& identity, bool in_sync)
{
    if (auto handle = platform.open_placeholder(local))
        (void)platform.convert_to_placeholder(*handle, format_file_identity(identity), in_sync);
}

// Best effort: the error_code overload keeps a failed removal from throwing, and the file then
// stays in the temp folder.
void discard(std::filesystem::path const& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// What one settle of a path works with.
struct Settling {
    CloudFiles& cloud;
    SyncRoot& root;
    std::filesystem::path local;
    std::string path; // store path
    CfAttributes attributes;
    std::deque<std::filesystem::path>& more; // paths still to settle (the content of new folders)
};

// Call this only once the folder has its item: create looks the parent up in the store and gives
// up without one. When listing fails, nothing below the folder is queued.
void queue_content(Settling& settling)
{
    auto entries = settling.cloud.platform().list(settling.local);
    if (!entries)
        return;
    for (auto const& entry : *entries)
        settling.more.push_back(settling.local / entry.name);
}

// New content of a placeholder file handed to the store, based on what the identity shows.
void update_content(Settling& settling, FileIdentity const& identity)
{
    auto& platform = settling.cloud.platform();
    auto copy = copy_to_temp(settling.cloud, settling.root, settling.local);
    if (!copy)
        return;
    UpdateRequest request;
    request.contents = copy->path;
    // A pending identity names a queued upload, not a revision of the service: the store then
    // bases the new content on what the item has.
    if (!identity.pending)
        request.base_revision = identity.revision;
    auto entry = update_item(*settling.root.store, identity.node_id, request);
    if (!entry) {
        // The store did not take the copy over, so it has to be deleted here.
        discard(copy->path);
        return;
    }
    // Pending, because the revision is only queued for upload. The projection later marks the file
    // in sync or updates it, depending on the revision the upload ended as.
    FileIdentity updated { entry->id, entry->revision_id, true };
    if (auto handle = platform.open_placeholder(settling.local)) {
        CfUpdate change;
        change.identity = format_file_identity(updated);
        (void)platform.update_placeholder(*handle, change);
    }
    // The stamp is that of the copied content, not the file's current one: an edit made after the
    // copy then shows as a difference and is staged by a later settle.
    record_mapping(settling.root, settling.path, *entry, updated, false, copy->stamp);
}

// An item created by an earlier settle of this path whose placeholder could not be made: made
// now against that item instead of a second one. False when there is none.
bool convert_earlier_item(Settling& settling, bool is_dir)
{
    auto& store = *settling.root.store;
    // More than one known item can share a path, so those of the other kind, and those the store
    // no longer has as that kind, are passed over.
    for (auto const& [id, known] : settling.root.known.at_path(settling.path)) {
        if (known.is_dir != is_dir)
            continue;
        auto entry = entry_for(store, id);
        if (!entry || !*entry || ((*entry)->kind == NodeKind::Folder) != is_dir)
            continue;
        // A folder has no content to upload and is in sync at once; a file is not until its upload
        // is through.
        convert(settling.cloud.platform(), settling.local, known.identity, is_dir);
        // The old stamp is kept, as it tells which content was staged. If it is missing or differs
        // from the file's stamp now, update_content stages the file again and records the new one.
        record_mapping(settling.root, settling.path, **entry, known.identity, known.in_sync, known.stamp);
        if (is_dir)
            queue_content(settling);
        else if (!known.stamp || *known.stamp != settling.attributes.stamp)
            update_content(settling, known.identity);
        return true;
    }
    return false;
}

void create(Settling& settling, bool is_dir)
{
    auto& store = *settling.root.store;
    // The exact name is required, so a parent that differs only in case does not take the item.
    auto parent = entry_at_path(store, parent_store_path(settling.path), NameMatch::Exact);
    if (!parent || !*parent || (*parent)->kind != NodeKind::Folder)
        return;
    // Checked before copying, so that no second item is created and no temp file is made for
    // nothing.
    if (convert_earlier_item(settling, is_dir))
        return;
    std::optional<StagedCopy> copy;
    if (!is_dir) {
        auto made = copy_to_temp(settling.cloud, settling.root, settling.local);
        if (!made)
            return;
        copy = std::move(*made);
    }
    CreateRequest request;
    request.name = std::string(store_path_name(settling.path));
    request.kind = is_dir ? NodeKind::Folder : NodeKind::File;
    request.parent = (*parent)->id;
    if (copy)
        request.contents = copy->path;
    auto entry = create_item(store, request);
    if (!entry) {
        if (copy)
            discard(copy->path);
        return;
    }
    FileIdentity identity { entry->id, entry->revision_id, !is_dir };
    // The mapping is recorded even when the conversion fails; convert_earlier_item depends on that
    // record to find the item.
    convert(settling.cloud.platform(), settling.local, identity, is_dir);
    record_mapping(settling.root, settling.path, *entry, identity, is_dir,
        copy ? std::optional(copy->stamp) : std::nullopt);
    if (is_dir)
        queue_content(settling);
}

void settle_one(CloudFiles& cloud, SyncRoot& root, std::filesystem::path const& local, std::deque<std::filesystem::path>& more)
{
    auto& platform = cloud.platform();
    // An empty relative path is the sync root itself, which has no placeholder to settle.
    auto path = relative_path(root.folder, local);
    if (!path || path->empty())
        return;
    auto attributes = platform.attributes(local);
    if (!attributes || (attributes->kind != CfEntryKind::File && attributes->kind != CfEntryKind::Folder))
        return;
    bool is_dir = attributes->kind == CfEntryKind::Folder;
    // The retry starts over from the path, so nothing may be changed before this point. Folders
    // have no content to wait for.
    if (!is_dir && being_written(attributes->stamp, cloud.timings().settle_quiet)) {
        cloud.spawn_settle_retry(root.key, local);
        return;
    }
    auto reading = read_placeholder(platform, local);

    if (!is_dir && reading.identity) {
        auto node = reading.identity->node_id;
        // The pin state is carried over before the content decision and does not depend on it. A
        // pin that cannot be read counts as not set. Hydration starts only when the pin is new to
        // the store, so settling a pinned file again does not start another. An unpinned file with
        // local content loses both the pin and the content.
        if (attributes->pin == CfPinState::Pinned) {
            auto pinned = is_pinned(*root.store, node);
            if (!pinned || !*pinned) {
                (void)set_pinned(*root.store, node, true);
                cloud.spawn_hydrate(local);
            }
        } else if (attributes->pin == CfPinState::Unpinned && attributes->content_local) {
            (void)set_pinned(*root.store, node, false);
            (void)dehydrate_file(platform, local);
        }
    }

    SettleRecord record { *path, reading.identity, is_dir, reading.in_sync, false };
    // For a queued upload the known stamp is that of the staged copy. Staged at stamp A and still
    // at A, the file is left alone; saved again at B, it is staged once more. Without a matching
    // known entry or a stamp the flag stays false and the file waits for its upload.
    if (reading.identity && reading.identity->pending) {
        auto known = root.known.find(reading.identity->node_id);
        record.changed_since_staged = known && known->identity == *reading.identity && known->stamp
            && *known->stamp != attributes->stamp;
    }
    Settling settling { cloud, root, local, *path, *attributes, more };
    auto decision = settle_decision(record);
    switch (decision.kind) {
    case SettleKind::Skip:
        return;
    case SettleKind::Create:
        create(settling, is_dir);
        return;
    case SettleKind::Update:
        update_content(settling, *decision.identity);
        return;
    }
}

}

// Decides from the record alone, without touching disk or store. The order of the tests matters:
// ignored names and temporary downloads must drop out before a missing identity would make items
// of them.
SettleDecision settle_decision(SettleRecord const& record)
{
    auto name = store_path_name(record.path);
    if (is_ignored_name(name) || name.starts_with(temp_download_prefix))
        return {};
    if (!record.identity)
        return { SettleKind::Create, std::nullopt };
    // A folder with an identity has no content to send, and a file in sync has nothing new.
    if (record.is_dir || record.in_sync)
        return {};
    if (record.identity->pending && !record.changed_since_staged)
        return {};
    // What is left is a file out of sync that was either based on a revision of the service or
    // edited again after its upload was queued.
    return { SettleKind::Update, record.identity };
}

// The lock is held until the queue is empty, copying included, so two threads cannot both create
// an item for the same path in this root.
void settle_path(CloudFiles& cloud, SyncRoot& root, std::filesystem::path const& local)
{
    std::lock_guard hold(root.settle_lock);
    cloud.count_settle();
    // The content of a new folder is settled after it, on this thread, without recursion.
    std::deque<std::filesystem::path> paths { local };
    // First in, first out: a folder's item exists before its children are settled. From "a" the
    // order is "a", "a/b", "a/c", then "a/b/x".
    while (!paths.empty()) {
        auto next = std::move(paths.front());
        paths.pop_front();
        settle_one(cloud, root, next, paths);
    }
}

// On success the temp file belongs to the caller, who hands it to the store or deletes it. On
// failure after it was created, it is removed here.
Result<StagedCopy> copy_to_temp(CloudFiles& cloud, SyncRoot& root, std::filesystem::path const& local)
{
    std::error_code error;
    std::filesystem::create_directories(root.temp_folder, error);
    if (error)
        return fail(cloud_error("temp"));
    auto& platform = cloud.platform();
    // Taken before the first read and compared after the last one: a file written meanwhile could
    // yield a mix of old and new content, so such a copy fails.
    auto before = platform.attributes(local);
    if (!before || before->kind != CfEntryKind::File)
        return fail(cloud_error("copy"));
    auto source = platform.open_read(local);
    if (!source)
        return fail(cloud_error("copy"));
    auto target = root.temp_folder / (new_id().to_string() + ".up");
    // O_EXCL and O_NOFOLLOW make the open fail instead of writing into an existing file or through
    // a link; 0600 keeps the content readable by the owner only.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return fail(cloud_error("copy"));
    auto failed = [&]() -> Result<StagedCopy> {
        out.reset();
        discard(target);
        return fail(cloud_error("copy"));
    };
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(source->get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed();
        if (got == 0)
            break;
        // A write may take less than asked: if 300 of 1000 bytes go out, the next round continues
        // at offset 300 with the other 700.
        for (ssize_t written = 0; written < got;) {
            ssize_t put = ::write(out.get(), buffer.data() + written, size_t(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure too, since no progress would repeat the loop forever.
            if (put <= 0)
                return failed();
            written += put;
        }
    }
    // The store takes the copy over by renaming it: it must be on disk before the database
    // says it is.
    if (::fsync(out.get()) != 0)
        return failed();
    auto after = platform.attributes(local);
    if (!after || after->stamp != before->stamp)
        return failed();
    return StagedCopy { target, after->stamp };
}

Result<void> dehydrate_file(CfPlatform& platform, std::filesystem::path const& local)
{
    auto handle = platform.open_placeholder(local);
    if (!handle)
        return fail(cloud_error("open"));
    return platform.dehydrate_placeholder(*handle, 0, -1);
}

// No node id means the sync root's own folder. The shared pointer comes back with the path so that
// the root stays alive while the caller works with it.
Result<std::pair<std::shared_ptr<SyncRoot>, std::filesystem::path>> node_local_path(CloudFiles& cloud,
    std::string const& root_key, std::optional<std::string> const& node_id)
{
    auto root = TRY(cloud.connected_root(root_key));
    if (!node_id)
        return std::pair(root, root->folder);
    auto id = parse_id(*node_id);
    if (!id)
        return fail(cloud_error("path"));
    // Must come before the path lookup: the root's path is empty, and below an empty path means an
    // item without a place in the folder.
    if (*id == root->store->root_id())
        return std::pair(root, root->folder);
    auto path = stream_node_path(*root->store, *id);
    if (!path || path->empty())
        return fail(cloud_error("path"));
    auto local = TRY(root_path_join(root->folder, *path));
    return std::pair(root, std::move(local));
}

Result<void> evict_subtree(CloudFiles& cloud, std::string const& root_key, std::optional<std::string> const& node_id)
{
    auto [root, local] = TRY(node_local_path(cloud, root_key, node_id));
    auto& platform = cloud.platform();
    auto attributes = platform.attributes(local);
    // Attributes that cannot be read take this way as well, so the caller gets the result of
    // trying to open the placeholder.
    if (!attributes || attributes->kind != CfEntryKind::Folder)
        return dehydrate_file(platform, local);
    // Walks the tree with its own stack instead of recursion. Folders that cannot be listed and
    // files that cannot be dehydrated are skipped, so success here means the walk ended, not that
    // each file gave up its content.
    std::vector<std::filesystem::path> stack { local };
    while (!stack.empty()) {
        auto folder = std::move(stack.back());
        stack.pop_back();
        auto entries = platform.list(folder);
        if (!entries)
            continue;
        for (auto const& entry : *entries) {
            if (entry.kind == CfEntryKind::Folder)
                stack.push_back(folder / entry.name);
            else if (entry.kind == CfEntryKind::File)
                (void)dehydrate_file(platform, folder / entry.name);
        }
    }
    return {};
}

// Goes down from the root one name at a time, each found item being the parent for the next
// lookup. A name that is not found gives an empty optional; only store failures are errors. An
// empty path gives the root's own entry.
Result<std::optional<StreamEntry>> entry_at_path(StreamStore& store, std::string_view store_path, NameMatch match)
{
    Uuid current = store.root_id();
    size_t start = 0;
    // For "a/b" start goes 0, 2, 4 and the loop ends, as 4 is past the size of 3.
    while (start <= store_path.size()) {
        size_t end = store_path.find('/', start);
        if (end == std::string_view::npos)
            end = store_path.size();
        auto name = store_path.substr(start, end - start);
        start = end + 1;
        // Doubled, leading and trailing slashes add no level: "a//b/" finds the same item as
        // "a/b".
        if (name.empty())
            continue;
        std::optional<std::string> chosen;
        {
            auto db = store.lock_stream_db();
            auto* statement = TRY(
                db->cached("SELECT id, name FROM items WHERE parent_id = ?1 AND name_key = ?2 AND removed = 0 ORDER BY id"));
            // The statement is cached and used again for the next name, so each way out after this
            // point has to reset it.
            auto done = [&] { statement->reset(); };
            auto bound = statement->bind_all(current.to_string(), name_key(name));
            if (!bound) {
                done();
                return fail(bound.error());
            }
            for (;;) {
                auto row = statement->step();
                if (!row) {
                    done();
                    return fail(row.error());
                }
                if (!*row)
                    break;
                auto id = statement->column_text(0);
                auto row_name = statement->column_text(1);
                if (!id || !row_name) {
                    done();
                    return fail(!id ? id.error() : row_name.error());
                }
                // The exact name wins even after another spelling was chosen. With "README" stored
                // before "readme" in id order, "readme" finds the second; "Readme" finds the first
                // when ignoring case and nothing with Exact.
                if (*row_name == name) {
                    chosen = std::move(*id);
                    break;
                }
                // Only the first row is kept, and the rows come ordered by id, so the choice is
                // the same each time.
                if (match == NameMatch::IgnoringCase && !chosen)
                    chosen = std::move(*id);
            }
            done();
        }
        if (!chosen)
            return std::optional<StreamEntry>();
        auto id = parse_id(*chosen);
        if (!id)
            return std::optional<StreamEntry>();
        current = *id;
    }
    return entry_for(store, current);
}

}
