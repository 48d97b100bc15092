/*
 * Brings the contents of a file to this computer, either whole into a temporary file
 * (hydrate_item) or piece by piece to a sink (stream_item). Both ask content_source first: the
 * staged copy of a queued upload is used if it is still there, otherwise a revision is fetched
 * from the service. Contents that were delivered are then recorded in the materialized table.
 * cache_bytes sums the files recorded there, and trim_cache picks from them the ones to give up
 * when the total passes a limit.
 */
#include "core/stream/hydrate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <fcntl.h>
#include <map>
#include <sqlite3.h>
#include <stop_token>
#include <unistd.h>

#include "core/api/api_client.h"
#include "core/executor/exec_context.h"
#include "core/executor/worker_threads.h"
#include "core/manifest/local_file.h"
#include "core/store/row_codec.h"
#include "core/stream/local_ops.h"
#include "core/util/time.h"

namespace drive {

namespace {

// The target of a download, hashed as it is written, behind an 8 KiB buffer.
class TargetWriter {
public:
    // Takes over the descriptor, which is closed when the writer goes.
    explicit TargetWriter(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }

    // With 8000 bytes buffered and a piece of 10,000, the first 192 fill the buffer, which is
    // flushed; the other 9808 then go straight to the file. Bytes may stay in the buffer on
    // return, so a file is complete only after sync().
    Result<void> write(std::string_view bytes)
    {
        m_hasher.update(bytes);
        while (!bytes.empty()) {
            // Only with an empty buffer may bytes pass it by, or they would land in the file ahead
            // of earlier ones.
            if (m_filled == 0 && bytes.size() >= m_buffer.size())
                return write_all(bytes);
            auto take = std::min(bytes.size(), m_buffer.size() - m_filled);
            std::copy_n(bytes.data(), take, m_buffer.data() + m_filled);
            m_filled += take;
            bytes.remove_prefix(take);
            if (m_filled == m_buffer.size())
                TRY(flush());
        }
        return {};
    }

    // Writes what is buffered and forces the file to the disk.
    Result<void> sync()
    {
        // Without this, up to 8191 bytes at the end of the file would still be in memory when it
        // is forced to disk.
        TRY(flush());
        if (::fsync(m_fd.get()) != 0)
            return fail(CoreError::from_errno(errno));
        return {};
    }

    // Covers everything handed to write(), including bytes still buffered.
    ContentHash digest() const { return m_hasher.finish(); }

private:
    Result<void> flush()
    {
        // An empty buffer writes nothing. m_filled is reset only once the write has succeeded.
        TRY(write_all(std::string_view(m_buffer.data(), m_filled)));
        m_filled = 0;
        return {};
    }

    Result<void> write_all(std::string_view bytes)
    {
        // ::write may take only part of the bytes, so the loop goes on with the rest; an
        // interrupted call is repeated.
        while (!bytes.empty()) {
            auto written = ::write(m_fd.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return fail(CoreError::from_errno(errno));
            }
            bytes.remove_prefix(size_t(written));
        }
        return {};
    }

    UniqueFd m_fd;
    Blake3Hasher m_hasher;
    size_t m_filled = 0;
    std::array<char, 8192> m_buffer;
};

Result<UniqueFd> create_target(std::filesystem::path const& path)
{
    // O_NOFOLLOW makes the call fail if the last part of the path is a symbolic link, and 0600
    // leaves a newly created file to its owner alone.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return fail(CoreError::from_errno(errno));
    return fd;
}

// Used on failure paths, where the first error is the one to report, so an error from the removal
// is dropped. A file that does not exist is fine.
void remove_quietly(std::filesystem::path const& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Holds `downloads` one higher for as long as it lives.
class DownloadCount {
public:
    explicit DownloadCount(StreamStore& store)
        : m_store(store)
    {
        m_store.downloads.fetch_add(1);
    }
    ~DownloadCount() { m_store.downloads.fetch_sub(1); }
    // A copy would subtract from the counter a second time without having added to it.
    DownloadCount(DownloadCount const&) = delete;
    DownloadCount& operator=(DownloadCount const&) = delete;

private:
    StreamStore& m_store;
};

using FetchedBlocks = std::vector<std::pair<ContentHash, std::string>>;

// Fetches distinct[index], distinct[index + count], ... and checks each against its name.
std::expected<FetchedBlocks, CoreError> fetch_share(size_t index, size_t count, std::vector<ContentHash> const& distinct,
    ApiClient const& api, Uuid ns, ApiManifest const& manifest)
{
    FetchedBlocks fetched;
    // Stepping by count gives each position to exactly one share. With 8 blocks and 3 shares,
    // share 0 takes 0, 3 and 6, share 1 takes 1, 4 and 7, and share 2 takes 2 and 5. The first
    // failure gives up the whole share.
    for (size_t position = index; position < distinct.size(); position += count) {
        auto const& hash = distinct[position];
        auto bytes = api.get_block(manifest.gateway_url, manifest.transfer_token, ns, hash);
        if (!bytes)
            return std::unexpected(gateway_error(bytes.error()));
        // Checked per block, so a wrong block is refused before it reaches the target file.
        if (blake3_of(std::string_view(*bytes)) != hash)
            return std::unexpected(CoreError::remote("block " + digest_text(hash) + " failed verification"));
        fetched.emplace_back(hash, std::move(*bytes));
    }
    return fetched;
}

// One window's distinct blocks by up to hydrate_block_threads threads; a thread that cannot be
// started has its share fetched on this one. The lowest failing thread's error wins.
Result<std::map<ContentHash, std::string>> fetch_window(std::vector<ContentHash> const& distinct, ApiClient const& api,
    Uuid ns, ApiManifest const& manifest)
{
    // There is never more than one share per block, and at least one share even for an empty list,
    // which keeps the step in fetch_share above zero.
    auto count = std::clamp<size_t>(distinct.size(), 1, hydrate_block_threads);
    // Each worker writes only the slot of its own index, so the slots need no lock.
    std::vector<std::expected<FetchedBlocks, CoreError>> results(count, FetchedBlocks {});
    // An exception is turned into the slot's error, so it is reported in the same way as a failed
    // fetch.
    run_workers(count, [&](size_t index) {
        try {
            results[index] = fetch_share(index, count, distinct, api, ns, manifest);
        } catch (...) {
            results[index] = std::unexpected(CoreError::remote("download worker panicked"));
        }
    });
    std::map<ContentHash, std::string> window;
    for (auto& result : results) {
        if (!result)
            return fail(std::move(result.error()));
        for (auto& [hash, bytes] : *result)
            window.emplace(hash, std::move(bytes));
    }
    return window;
}

// Copies the staged file of a queued upload; none when it is gone. A failed copy leaves nothing.
Result<bool> copy_staged(std::filesystem::path const& staged, std::filesystem::path const& target)
{
    UniqueFd source(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) {
        // A missing file is no error: the caller goes on to a revision of the service.
        if (errno == ENOENT)
            return false;
        return fail(CoreError::from_errno(errno));
    }
    // The lambda gathers every way the copy can fail, so the cleanup stands in one place below.
    // The target's descriptor is closed when it returns, before the file is removed.
    auto copied = [&]() -> Result<void> {
        auto fd = TRY(create_target(target));
        std::array<char, 65536> buffer;
        for (;;) {
            auto got = ::read(source.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return fail(CoreError::from_errno(errno));
            }
            if (got == 0)
                return {};
            std::string_view left(buffer.data(), size_t(got));
            while (!left.empty()) {
                auto written = ::write(fd.get(), left.data(), left.size());
                if (written < 0) {
                    if (errno == EINTR)
                        continue;
                    return fail(CoreError::from_errno(errno));
                }
                left.remove_prefix(size_t(written));
            }
        }
    }();
    if (!copied) {
        remove_quietly(target);
        return fail(copied.error());
    }
    return true;
}

// Fires when either of two tokens fires: a read is cancelled by its caller and by the drive's
// stop alike.
class EitherStop {
public:
    // If a token has already fired, its callback runs right here in the constructor, so token() is
    // stopped from the start. The object must outlive the work it guards: once it is gone, neither
    // token reaches the source any more.
    EitherStop(std::stop_token const& first, std::stop_token const& second)
        : m_first(first, Fire { m_source })
        , m_second(second, Fire { m_source })
    {
    }
    // The callbacks hold a reference to this object's own m_source, which a copy would not take
    // along.
    EitherStop(EitherStop const&) = delete;
    EitherStop& operator=(EitherStop const&) = delete;

    std::stop_token token() const { return m_source.get_token(); }

private:
    struct Fire {
        std::stop_source& source;
        void operator()() const { source.request_stop(); }
    };
    // First, so that the callbacks that fire it are gone before it.
    std::stop_source m_source;
    std::stop_callback<Fire> m_first;
    std::stop_callback<Fire> m_second;
};

// The file is complete and checked: a statistics row that cannot be read loses this download's
// count rather than the download.
void add_download_stats(StreamStore& store, uint64_t size)
{
    Counts delta;
    // The counter is signed, so a size beyond its range is held at INT64_MAX instead of turning
    // negative.
    delta.download_bytes = int64_t(std::min<uint64_t>(size, INT64_MAX));
    delta.download_files = 1;
    auto db = store.lock_stream_db();
    (void)add_daily_stats(*db, delta);
}

// The node's queued uploads in seq order.
Result<std::vector<QueuedWrite>> queued_uploads(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    auto queued = TRY(writes_of_node(*db, id));
    // Other kinds of queued writes carry no contents. Erasing keeps the order, so back() is still
    // the latest upload.
    std::erase_if(queued, [](QueuedWrite const& write) { return !std::holds_alternative<writes::Upload>(write.payload); });
    return queued;
}

}

namespace {

// Where the contents of a file come from: the staged copy of its last queued upload when that is
// still there, else a revision of the service, checked against the whole-file hash when it is the
// item's current one.
struct ContentSource {
    StreamEntry entry;
    // Set whenever an upload is queued; whether the file is still there is found out only on
    // opening it.
    std::optional<std::filesystem::path> staged;
    // Empty when the service holds nothing to fetch, as for a new file whose first upload is still
    // queued.
    std::optional<Uuid> revision;
    // Empty for a revision other than the item's current one, or when no hash is stored; the
    // whole-file check is then left out.
    std::optional<ContentHash> expected;
};

// Fails for an unknown node and for folders. Otherwise it only gathers what could be used;
// choosing between the staged file and the revision is left to the caller.
Result<ContentSource> content_source(StreamStore& store, Uuid id, std::optional<Uuid> revision)
{
    auto entry = TRY(entry_for(store, id));
    if (!entry)
        return fail(CoreError::not_found(id.to_string()));
    if (entry->kind == NodeKind::Folder)
        return fail(CoreError::invalid_value("folders have no contents"));
    ContentSource source { std::move(*entry), std::nullopt, std::nullopt, std::nullopt };
    auto uploads = TRY(queued_uploads(store, id));
    if (!uploads.empty())
        source.staged = staged_path(store, uploads.back().id);
    auto fetch = revision ? revision : source.entry.revision_id;
    // While an upload is queued the item's revision is the upload's own id, which the service
    // does not know: what it holds is the revision the edit started from, if any.
    for (auto const& upload : uploads) {
        // If the item shows revision U, the id of a queued upload that started from R, then R is
        // fetched. Without a base, fetch becomes empty. A revision the caller asked for by name is
        // left as it is.
        if (!revision && fetch == upload.id)
            fetch = std::get<writes::Upload>(upload.payload).base;
    }
    source.revision = fetch;
    // The stored hash belongs to the item's current revision. After the step back to an upload's
    // base the two ids differ, so that hash is not held against the older contents.
    if (fetch && fetch == source.entry.revision_id)
        source.expected = TRY(item_content_hash(store, id));
    return source;
}

// Hands the staged file on from offset 0 in pieces; false when it is gone.
Result<bool> deliver_staged(std::filesystem::path const& staged, BlockSink const& deliver)
{
    UniqueFd source(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) {
        // The only way to return false, and it comes before the first delivery. The caller can
        // therefore turn to the service without the sink having received anything.
        if (errno == ENOENT)
            return false;
        return fail(CoreError::from_errno(errno));
    }
    std::string buffer(1 << 20, '\0');
    uint64_t offset = 0;
    for (;;) {
        auto got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::from_errno(errno));
        }
        if (got == 0)
            return true;
        // The offset advances by what was really read, so short reads leave no gaps. An error from
        // the sink ends the delivery.
        TRY(deliver(offset, std::string_view(buffer.data(), size_t(got))));
        offset += uint64_t(got);
    }
}

}

// On success the temporary file belongs to the caller; on failure it is removed here. The staged
// copy is tried first, and the download runs only when there is none or it has gone.
Result<HydratedFile> hydrate_item(StreamStore& store, Uuid id, std::filesystem::path const& temp_folder,
    std::optional<Uuid> revision, std::stop_token cancel)
{
    auto source = TRY(content_source(store, id, revision));
    std::error_code error;
    std::filesystem::create_directories(temp_folder, error);
    if (error)
        return fail(CoreError::io(error));
    // A new id for each call keeps two reads of the same node from writing to one file.
    auto target = temp_folder / (new_id().to_string() + ".tmp");

    if (source.staged) {
        // Local contents not yet sent win over any revision of the service.
        if (TRY(copy_staged(*source.staged, target))) {
            if (auto recorded = record_materialized(store, id); !recorded) {
                remove_quietly(target);
                return fail(recorded.error());
            }
            return HydratedFile { std::move(source.entry), std::move(target) };
        }
    }
    if (!source.revision)
        return fail(CoreError::invalid_value("file has no content yet"));
    // Kept as a value instead of leaving through TRY, so that a failed download and a failed
    // record both reach the removal of the target below.
    Result<void> downloaded;
    {
        // The count covers just the transfer and drops again before the database is updated.
        DownloadCount counting(store);
        downloaded = stream_download_file(store, id, *source.revision, source.expected, target, std::move(cancel));
    }
    if (downloaded)
        downloaded = record_materialized(store, id);
    if (!downloaded) {
        remove_quietly(target);
        return fail(downloaded.error());
    }
    return HydratedFile { std::move(source.entry), std::move(target) };
}

Result<StreamEntry> stream_item(StreamStore& store, Uuid id, std::filesystem::path const& temp_folder,
    std::optional<Uuid> revision, StreamRead const& read, std::stop_token cancel)
{
    auto source = TRY(content_source(store, id, revision));
    // If the staged file is gone, the condition is false and the download below takes over.
    if (source.staged && TRY(deliver_staged(*source.staged, read.deliver))) {
        TRY(record_materialized(store, id));
        return std::move(source.entry);
    }
    if (!source.revision)
        return fail(CoreError::invalid_value("file has no content yet"));
    // Asked only now, so that staged contents can be read from a drive without a service client.
    if (!store.api())
        return fail(CoreError::invalid_value("the drive has no service client"));
    {
        DownloadCount counting(store);
        // Declared ahead of the client and kept to the end of the block, so that both tokens can
        // cancel the manifest request and the block transfer.
        EitherStop stop(cancel, store.drive_stop());
        auto client = store.api()->with_cancel(stop.token());
        auto manifest = TRY(client->get_manifest(store.root_id(), *source.revision, id));
        TRY(stream_blocks(*client, store.root_id(), manifest, read, source.expected, temp_folder));
        // Reached only when every block was delivered, so an aborted read adds nothing to the
        // statistics.
        add_download_stats(store, manifest.size);
    }
    TRY(record_materialized(store, id));
    return std::move(source.entry);
}

// Writes the file window by window in manifest order, then syncs it and checks the whole. A
// failure leaves the target as it is; hydrate_item removes it.
Result<void> stream_download_file(StreamStore& store, Uuid id, Uuid revision, std::optional<ContentHash> const& expected,
    std::filesystem::path const& target, std::stop_token cancel)
{
    if (!store.api())
        return fail(CoreError::invalid_value("the drive has no service client"));
    EitherStop stop(cancel, store.drive_stop());
    auto client = store.api()->with_cancel(stop.token());
    auto const& api = *client;
    auto ns = store.root_id();
    auto manifest = TRY(api.get_manifest(ns, revision, id));
    TargetWriter writer(TRY(create_target(target)));
    auto const& blocks = manifest.blocks;
    // An empty file has no blocks and needs no gateway. It still goes through the sync and the
    // hash check below.
    if (!blocks.empty())
        TRY(check_gateway_url(manifest.gateway_url));
    // Blocks are held in memory for one window at a time, which bounds what a large file takes.
    for (size_t start = 0; start < blocks.size(); start += hydrate_window_blocks) {
        auto end = std::min(blocks.size(), start + hydrate_window_blocks);
        std::vector<ContentHash> distinct;
        for (auto index = start; index < end; ++index) {
            // A block that repeats within the window is fetched once and written at each of its
            // places: for A, B, A the fetch asks for A and B, and the loop below writes A, B, A.
            if (std::find(distinct.begin(), distinct.end(), blocks[index].hash) == distinct.end())
                distinct.push_back(blocks[index].hash);
        }
        auto window = TRY(fetch_window(distinct, api, ns, manifest));
        for (auto index = start; index < end; ++index) {
            auto found = window.find(blocks[index].hash);
            if (found == window.end())
                return fail(CoreError::remote("block " + digest_text(blocks[index].hash) + " missing"));
            TRY(writer.write(found->second));
        }
    }
    TRY(writer.sync());
    // The blocks were each checked on their own; this also catches a manifest that lists the wrong
    // blocks or the wrong order.
    if (expected && writer.digest() != *expected)
        return fail(CoreError::remote("file did not match its hash"));
    add_download_stats(store, manifest.size);
    return {};
}

Result<void> record_materialized(StreamStore& store, Uuid id) { return record_materialized_at(store, id, now_ms()); }

Result<void> record_materialized_at(StreamStore& store, Uuid id, int64_t fetched_at)
{
    auto db = store.lock_stream_db();
    // There is one row per node. Fetching it again moves its time forward, which puts it later in
    // the order trim_cache goes by.
    auto* statement = TRY(db->cached("INSERT INTO materialized VALUES (?1, ?2) ON CONFLICT(node_id) DO UPDATE SET fetched_at = ?2"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    TRY(statement->bind(2, fetched_at));
    return statement->run();
}

Result<std::optional<ContentHash>> item_content_hash(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    auto item = TRY(get_item(*db, id));
    // An unknown item and an item without a stored hash both give nullopt, so the caller skips the
    // comparison in either case.
    if (!item)
        return std::optional<ContentHash>();
    return item->content_hash;
}

Result<int64_t> cache_bytes(StreamStore& store)
{
    auto db = store.lock_stream_db();
    // SUM over no rows is NULL, which COALESCE turns into 0. A file without a size adds nothing.
    auto* statement = TRY(db->cached("SELECT COALESCE(SUM(items.size), 0) FROM materialized JOIN items ON items.id = materialized.node_id\n"
                                     "WHERE items.kind = 'file' AND items.removed = 0"));
    rows::ResetGuard guard(statement);
    if (!TRY(statement->step()))
        return fail(no_row_error("cache_bytes"));
    return statement->column_int64(0);
}

// Only chooses: neither the files nor their materialized rows are touched here. With 100 bytes
// held and a limit of 70, the excess is 30; if the oldest files have 20 and 15 bytes, both are
// chosen and the loop stops at -5.
Result<std::vector<Uuid>> trim_cache(StreamStore& store, int64_t limit)
{
    // Held to the end, so the total, the pins and the candidates are read under one lock.
    auto db = store.lock_stream_db();
    int64_t total;
    {
        auto* sum = TRY(db->cached("SELECT COALESCE(SUM(items.size), 0) FROM materialized JOIN items ON items.id = materialized.node_id\n"
                                   "WHERE items.kind = 'file' AND items.removed = 0"));
        rows::ResetGuard guard(sum);
        if (!TRY(sum->step()))
            return fail(no_row_error("cache_bytes"));
        total = TRY(sum->column_int64(0));
    }
    std::vector<Uuid> chosen;
    int64_t excess;
    // Signed overflow would be undefined, so the difference is held at the end it ran past: a
    // negative limit can only overflow upwards.
    if (__builtin_sub_overflow(total, limit, &excess))
        excess = limit < 0 ? INT64_MAX : INT64_MIN;
    if (excess <= 0)
        return chosen;
    auto pins = TRY(pinned_ids(*db));
    PinnedMemo memo;
    // The longest-held files come first, and the id settles ties so that the choice is repeatable.
    // Files with any queued write are left out, as their local contents may not have reached the
    // service.
    auto* candidates = TRY(db->cached("SELECT items.id, COALESCE(items.size, 0), items.parent_id FROM materialized JOIN items ON items.id = materialized.node_id\n"
                                      "WHERE items.kind = 'file' AND items.removed = 0\n"
                                      "AND items.id NOT IN (SELECT node_id FROM writes)\n"
                                      "ORDER BY materialized.fetched_at, items.id"));
    rows::ResetGuard guard(candidates);
    // The excess is tested before the step, so no further row is read once enough is chosen.
    while (excess >= 1 && TRY(candidates->step())) {
        // A row whose id is not a readable UUID is passed over instead of failing the whole trim.
        if (sqlite3_column_type(candidates->handle(), 0) != SQLITE_TEXT)
            continue;
        auto id = parse_id(TRY(candidates->column_text_view(0)));
        if (!id)
            continue;
        // Without pins the walk up the folders is spared. A missing or unreadable parent is passed
        // on as none.
        if (!pins.empty()) {
            std::optional<Uuid> parent;
            if (sqlite3_column_type(candidates->handle(), 2) == SQLITE_TEXT) {
                if (auto read = parse_id(TRY(candidates->column_text_view(2))))
                    parent = *read;
            }
            // A pinned file is skipped without lowering the excess, so the files chosen may free
            // less than was needed.
            if (TRY(pinned_through_ancestors(*db, *id, parent, pins, memo)))
                continue;
        }
        chosen.push_back(*id);
        // A file of unknown size counts as 0: it is chosen, but the loop goes on looking for the
        // full excess.
        excess -= TRY(candidates->column_int64(1));
    }
    return chosen;
}

}
