#include "core/stream/upload_exec.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/api/api_client.h"
#include "core/executor/exec_context.h"
#include "core/executor/worker_threads.h"
#include "core/manifest/local_file.h"
#include "core/model/local_path.h"
#include "core/planner/conflict_name.h"
#include "core/stream/local_ops.h"
#include "core/util/time.h"

namespace drive {

namespace {

constexpr int64_t too_many_blocks_delay_ms = 3'600'000;

CoreError staged_file_changed() { return CoreError::invalid_value("staged file changed"); }

// Where the content goes in this pass.
struct Target {
    Uuid node;
    std::string name;
    std::optional<Uuid> base;
    std::optional<ConflictOrigin> conflict;
};

// The staged file is gone, so the queued content is lost with it: the write goes and the mirror
// row is put back to what the service holds (removed, for a file the service never had).
Result<WriteOutcome> drop_lost_upload(StreamStore& store, QueuedWrite const& write, StreamItem const& row)
{
    if (row.version == 0) {
        TRY(apply_write_result(store, write, std::nullopt));
        return WriteDone {};
    }
    auto current = refetch_node(store, write.node_id);
    if (!current)
        return write_failure_outcome(current.error(), write.attempts, now_ms());
    TRY(apply_write_result(store, write, *current));
    return WriteDone {};
}

// The same file is already there under the name: it is taken as the upload's result, and the
// local item gives way to it.
Result<WriteOutcome> adopt_identical(StreamStore& store, QueuedWrite const& write, Target const& target,
    RemoteNode const& occupant, std::filesystem::path const& staged)
{
    store.discards().discard(staged);
    if (target.node != write.node_id) {
        // A conflict copy: the write's own node stays and is refreshed, the copy is the occupant.
        auto current = refetch_node(store, write.node_id);
        if (!current)
            return write_failure_outcome(current.error(), write.attempts, now_ms());
        TRY(apply_write_result(store, write, *current, occupant));
        return WriteDone {};
    }
    auto db = store.lock_stream_db();
    auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
    TRY(delete_write(*db, write.id));
    auto change = TRY(next_change(*db));
    TRY(mark_item_removed(*db, write.node_id, change));
    if (!occupant.trashed && is_valid_name(occupant.node.name))
        TRY(upsert_item(*db, item_from_node(occupant), change));
    TRY(transaction.commit());
    return WriteDone {};
}

// Whether the file manager queued another change of the node behind the write on its way. The
// node must then stay the user's own rather than give way to a file that is already there, or
// that change would land on a node the mirror no longer shows.
Result<bool> changed_since(StreamStore& store, QueuedWrite const& write)
{
    auto db = store.lock_stream_db();
    return TRY(writes_of_node(*db, write.node_id)).size() > 1;
}

Result<WriteOutcome> finish_upload(StreamStore& store, QueuedWrite const& write, Target const& target, uint64_t size,
    RemoteNode const& stored, std::filesystem::path const& staged)
{
    // Gone from its name before anything is recorded: a write that is run again after a failure
    // below finds no staged file and takes the service's state, never committing twice.
    store.discards().discard(staged);
    // The revision is committed: a statistics row that cannot be read loses this delta rather
    // than make the worker commit the same write again.
    Counts delta;
    delta.upload_bytes = int64_t(std::min<uint64_t>(size, INT64_MAX));
    delta.upload_files = 1;
    delta.conflicts = target.conflict ? 1 : 0;
    std::optional<RemoteNode> own = stored;
    std::optional<RemoteNode> copy;
    if (target.node != write.node_id) {
        auto current = refetch_node(store, write.node_id);
        if (!current) {
            auto db = store.lock_stream_db();
            (void)add_daily_stats(*db, delta);
            return write_failure_outcome(current.error(), write.attempts, now_ms());
        }
        own = std::move(*current);
        copy = stored;
    }
    {
        // One transaction, so one flush of the log, for the statistics and the result.
        auto db = store.lock_stream_db();
        auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
        if (auto counted = add_daily_stats(*db, delta); !counted && !db->in_transaction())
            return fail(counted.error()); // SQLite gave the transaction up (a full disk, say)
        TRY(record_write_result(*db, write, own, copy));
        TRY(transaction.commit());
    }
    return WriteDone { uint8_t(target.conflict ? 1 : 0) };
}

// Why a send stopped: a refusal on the way (the failure mapping decides what the write does)
// or a fault of this machine (the staged file changed or cannot be read), which keeps the
// write as an error of its own.
struct SendStop {
    CoreError error;
    bool local = false;
};

// What the sending threads share. A thread takes the next unsent block until none is left or
// one of them has stopped; the first stop is the answer and later ones are dropped, so a block
// cut short by the drive's stop cannot hide the failure that came before it.
class BlockQueue {
public:
    explicit BlockQueue(size_t count)
        : m_count(count)
    {
    }

    // The next block to send, or none once all are taken or a thread has stopped.
    std::optional<size_t> take()
    {
        if (m_stopped.load(std::memory_order_acquire))
            return std::nullopt;
        auto index = m_next.fetch_add(1, std::memory_order_relaxed);
        if (index >= m_count)
            return std::nullopt;
        return index;
    }

    void stop(SendStop stop)
    {
        std::lock_guard lock(m_lock);
        if (!m_first)
            m_first = std::move(stop);
        m_stopped.store(true, std::memory_order_release);
    }

    // Read once every thread has ended.
    std::optional<SendStop> take_first()
    {
        std::lock_guard lock(m_lock);
        return std::move(m_first);
    }

private:
    size_t const m_count;
    std::atomic<size_t> m_next { 0 };
    std::atomic<bool> m_stopped { false };
    std::mutex m_lock;
    std::optional<SendStop> m_first; // guarded by m_lock
};

// Reads one block again, checks it is still what was cut, and sends it.
std::optional<SendStop> send_block(ApiClient const& api, Uuid ns, ApiUploadPlan const& plan, BlockRef const& block,
    std::filesystem::path const& staged)
{
    auto bytes = read_block(staged, block.offset, block.size);
    if (!bytes) {
        if (is_unexpected_end(bytes.error()))
            return SendStop { staged_file_changed(), true };
        return SendStop { bytes.error(), true };
    }
    if (blake3_of(std::string_view(*bytes)) != block.hash)
        return SendStop { staged_file_changed(), true };
    if (auto sent = api.put_block(plan.gateway_url, plan.transfer_token, ns, block.hash, std::move(*bytes)); !sent)
        return SendStop { gateway_error(sent.error()) };
    return std::nullopt;
}

// Sends the blocks the plan names on up to upload_block_threads threads. After the first
// failure no further block is started (those already on their way finish; the service keeps
// them for the next pass), and the commit is left to the caller only when every block went.
Result<std::optional<CoreError>> send_missing(ApiClient const& api, Uuid ns, ApiUploadPlan const& plan,
    UploadBlocks const& blocks, std::filesystem::path const& staged)
{
    if (plan.missing.empty())
        return std::optional<CoreError>();
    if (auto allowed = check_gateway_url(plan.gateway_url); !allowed)
        return std::optional<CoreError>(allowed.error());
    BlockQueue queue(plan.missing.size());
    auto count = std::min(plan.missing.size(), upload_block_threads);
    run_workers(count, [&](size_t) {
        try {
            while (auto index = queue.take()) {
                if (auto stopped = send_block(api, ns, plan, blocks.block_map.at(plan.missing[*index]), staged)) {
                    queue.stop(std::move(*stopped));
                    return;
                }
            }
        } catch (...) {
            queue.stop(SendStop { CoreError::remote("upload worker panicked") });
        }
    });
    auto first = queue.take_first();
    if (!first)
        return std::optional<CoreError>();
    if (first->local)
        return fail(std::move(first->error));
    return std::optional<CoreError>(std::move(first->error));
}

}

std::variant<UploadBlocks, WriteRetry> staged_blocks(ContentManifest const& manifest, int64_t now)
{
    UploadBlocks blocks;
    for (auto const& block : manifest.blocks) {
        if (blocks.block_map.emplace(block.hash, block).second)
            blocks.distinct.push_back(ApiBlockRef { block.hash, block.size });
        if (blocks.distinct.size() > max_upload_blocks)
            return WriteRetry { now + too_many_blocks_delay_ms, "too_many_blocks", ErrorKind::PlanLimit };
    }
    return blocks;
}

Result<std::string> read_block(std::filesystem::path const& path, uint64_t offset, uint32_t size)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return fail(CoreError::from_errno(errno));
    // Read straight into the request's body, without first clearing what the read overwrites.
    std::string bytes;
    std::optional<CoreError> failure;
    bytes.resize_and_overwrite(size, [&](char* data, size_t) -> size_t {
        size_t done = 0;
        while (done < size) {
            auto got = ::pread(fd.get(), data + done, size - done, off_t(offset + done));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                failure = CoreError::from_errno(errno);
                return 0;
            }
            if (got == 0) {
                failure = unexpected_end_error();
                return 0;
            }
            done += size_t(got);
        }
        return done;
    });
    if (failure)
        return fail(std::move(*failure));
    return bytes;
}

Result<WriteOutcome> execute_stream_upload(StreamStore& store, QueuedWrite const& write, writes::Upload const& upload)
{
    auto client = store.drive_api();
    if (!client)
        return fail(CoreError::invalid_value("the drive has no service client"));
    auto const& api = *client;
    auto ns = store.root_id();
    auto staged = staged_path(store, write.id);
    std::optional<StreamItem> row;
    {
        auto db = store.lock_stream_db();
        row = TRY(get_item(*db, write.node_id));
        if (!row) {
            TRY(delete_write(*db, write.id));
        }
    }
    if (!row) {
        store.discards().discard(staged);
        return WriteDone {};
    }
    auto parent = row->parent_id.value_or(ns);
    if (TRY(has_writes(store, parent)))
        return waiting_for_folder(now_ms());

    struct stat info;
    if (::stat(staged.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return drop_lost_upload(store, write, *row);
        return fail(CoreError::from_errno(errno));
    }
    auto manifest = TRY(chunk_and_hash_file(staged.string()));
    if (manifest.size != upload.size)
        return fail(staged_file_changed());
    auto planned = staged_blocks(manifest, now_ms());
    if (auto const* retry = std::get_if<WriteRetry>(&planned))
        return *retry;
    auto const& blocks = std::get<UploadBlocks>(planned);

    writes::Upload stored = upload;
    Target target;
    if (upload.copy) {
        target = { *upload.copy, conflict_name(row->name, store.conflict_context()), std::nullopt,
            ConflictOrigin { write.node_id, ConflictReason::Edit } };
    } else {
        target = { write.node_id, row->name, upload.base, upload.conflict };
    }

    ApiCommitRevision commit;
    commit.revision_id = write.id;
    commit.parent_id = parent;
    commit.size = upload.size;
    commit.content_hash = manifest.content_hash;
    commit.blocks.reserve(manifest.blocks.size());
    for (auto const& block : manifest.blocks)
        commit.blocks.push_back(block.hash);

    bool restored = false;
    std::optional<CoreError> retry_failure;
    for (int pass = 0; pass < max_upload_passes; ++pass) {
        auto plan = api.find_missing_blocks(ns, blocks.distinct, std::nullopt);
        if (!plan)
            return write_failure_outcome(plan.error(), write.attempts, now_ms());
        for (auto const& hash : plan->missing) {
            if (!blocks.block_map.contains(hash))
                return write_failure_outcome(
                    CoreError::remote("the service asked for block " + digest_text(hash) + ", which the file does not hold"),
                    write.attempts, now_ms());
        }
        if (auto refused = TRY(send_missing(api, ns, *plan, blocks, staged)))
            return write_failure_outcome(*refused, write.attempts, now_ms());

        commit.upload_session_id = plan->upload_session_id;
        commit.node_id = target.node;
        commit.name = target.name;
        commit.base_revision_id = target.base;
        commit.mime_type = std::string(mime_type_for(target.name));
        commit.conflict_of = target.conflict;
        auto committed = api.commit_revision(ns, commit);
        if (committed)
            return finish_upload(store, write, target, upload.size, *committed, staged);

        auto const& error = committed.error();
        auto const* http = error.http_error();
        if (has_problem_code(error, "stale_base") && target.node == write.node_id) {
            auto const* current = http->current.get();
            if (current && current->trashed && current->node.revision_id == target.base && !restored) {
                // Deleted on the service while this edit was made: the edit brings it back.
                if (auto back = api.restore_node(ns, current->node.id); !back)
                    return write_failure_outcome(back.error(), write.attempts, now_ms());
                restored = true;
                continue;
            }
            // Someone else's revision came first: this content becomes a conflict copy.
            stored.conflict.reset();
            stored.copy = new_id();
            TRY(set_write_payload(store, write.id, stored));
            target = { *stored.copy, conflict_name(target.name, store.conflict_context()), std::nullopt,
                ConflictOrigin { write.node_id, ConflictReason::Edit } };
            continue;
        }
        if (has_problem_code(error, "name_taken") && !target.base) {
            auto const* occupant = http->current.get();
            if (!occupant)
                return write_failure_outcome(error, write.attempts, now_ms());
            if (occupant->node.content_hash == manifest.content_hash && !TRY(changed_since(store, write)))
                return adopt_identical(store, write, target, *occupant, staged);
            target.name = conflict_name(occupant->node.name, store.conflict_context());
            if (target.node == write.node_id)
                TRY(set_item_name(store, write.node_id, target.name));
            target.conflict = ConflictOrigin { occupant->node.id, ConflictReason::Name };
            stored.base.reset();
            stored.conflict = target.conflict;
            TRY(set_write_payload(store, write.id, stored));
            continue;
        }
        if (has_problem_code(error, "retry_upload")) {
            retry_failure = error;
            continue;
        }
        if (http && http->status == 404) {
            if (target.base) {
                // Purged on the service: the content goes up as a new node under the same id.
                stored.base.reset();
                target.base.reset();
                TRY(set_write_payload(store, write.id, stored));
                continue;
            }
            if (TRY(has_writes(store, parent)))
                return waiting_for_folder(now_ms());
            // The folder is gone on the service and nothing here will make it: try again later
            // rather than every second.
            auto attempt = uint32_t(std::clamp<int64_t>(write.attempts + 1, 0, INT32_MAX));
            return WriteRetry { now_ms() + retry_delay_ms(attempt), error.to_string(), ErrorKind::Failed };
        }
        return write_failure_outcome(error, write.attempts, now_ms());
    }
    return write_failure_outcome(retry_failure ? *retry_failure : upload_incomplete(), write.attempts, now_ms());
}

}
