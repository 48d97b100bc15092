#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/model/node.h"
#include "core/planner/conflict_name.h"
#include "core/runner/control_channel.h"
#include "core/store/store_identity.h"
#include "core/stream/staged_discards.h"
#include "core/stream/stream_problems.h"
#include "core/util/content_hash.h"
#include "core/util/result.h"
#include "core/util/sqlite.h"
#include "core/util/uuid.h"

// The database of a drive kept in on-demand mode: a metadata mirror of the drive's tree, the
// change sequence the file manager follows, pins, cached files, the outbox of local changes and
// per-day statistics. One file per drive ("<store id>.stream.sqlite"), shared by the sync
// service, the drive's worker threads and the file-manager layer through one StreamStore.
namespace drive {

class ApiClient;

// One `items` row as read back. The name_key and change columns are not part of it.
struct StreamItem {
    Uuid id;
    std::optional<Uuid> parent_id; // absent when the row has none or it is no UUID
    std::string name;
    NodeKind kind = NodeKind::File;
    std::optional<int64_t> size;
    // The current server revision; while an upload is queued, the id of that upload write.
    std::optional<Uuid> revision_id;
    std::optional<ContentHash> content_hash;
    int64_t version = 0; // 0 for a node that has not reached the service
    std::optional<int64_t> modified_ms;
    bool removed = false; // a tombstone kept for change listings

    friend bool operator==(StreamItem const&, StreamItem const&) = default;
};

// The `stream_state` row: the service's change-feed position reached by the worker, the
// listing generation (raised at every full re-listing), the last change number, and whether a
// full listing has been taken.
struct StreamState {
    int64_t cursor = 0;
    int64_t epoch = 1;
    int64_t change = 0;
    bool bootstrapped = false;

    friend bool operator==(StreamState const&, StreamState const&) = default;
};

// A place in the mirror's sequence of changes: the listing generation and the change number. A
// re-listing keeps the number it took first and raises the generation, so both are needed.
struct MirrorPosition {
    int64_t epoch = 0;
    int64_t change = 0;

    friend bool operator==(MirrorPosition const&, MirrorPosition const&) = default;
};

// Exclusive use of a store's connection until destroyed. Every statement on the database runs
// while one of these is held; a caller groups several operations in one transaction under it.
class StreamDbLock {
public:
    sql::Database& db() const { return *m_database; }
    sql::Database& operator*() const { return *m_database; }
    sql::Database* operator->() const { return m_database; }
    // The queued write the worker is carrying out, if any (write_claim.h). It lives beside the
    // connection and under the same lock, so that a local change sees the outbox and the claim
    // in one state.
    std::optional<Uuid>& claimed_write() const { return *m_claimed_write; }

private:
    friend class StreamStore;
    StreamDbLock(std::mutex& mutex, sql::Database& database, std::optional<Uuid>& claimed_write)
        : m_lock(mutex)
        , m_database(&database)
        , m_claimed_write(&claimed_write)
    {
    }
    std::unique_lock<std::mutex> m_lock;
    sql::Database* m_database;
    std::optional<Uuid>* m_claimed_write;
};

// The handle of one on-demand drive database, shared by std::shared_ptr. Built by
// open_stream_store.
class StreamStore {
public:
    StreamStore(sql::Database database, StoreIdentity identity, std::filesystem::path stage,
        std::shared_ptr<ApiClient> api, ConflictNameContext conflict_context);
    StreamStore(StreamStore const&) = delete;
    StreamStore& operator=(StreamStore const&) = delete;

    // Takes the database lock; blocks while another thread holds it. Not reentrant.
    StreamDbLock lock_stream_db() { return StreamDbLock(m_db_lock, m_db, m_claimed_write); }

    StoreIdentity const& identity() const { return m_identity; }
    // The drive root's id: the namespace id. The root has no `items` row.
    Uuid const& root_id() const { return m_identity.namespace_id; }
    // The staging folder, one file per queued upload: the database path + ".stage".
    std::filesystem::path const& stage() const { return m_stage; }
    // Where staged files of finished uploads go: deleted off the caller's thread when large.
    StagedDiscards& discards() { return m_discards; }
    // The drive's service client; null only where no service is involved (tests, tools).
    std::shared_ptr<ApiClient> const& api() const { return m_api; }

    ConflictNameContext conflict_context() const;
    void set_conflict_context(ConflictNameContext context);

    // The sender to the drive's worker; empty until the sync service starts the worker. With it
    // comes the drive's stop, which ends every request made through drive_api().
    void set_worker(std::optional<CommandSender> sender, std::stop_token drive_stop = {});
    // Sends `command` when a worker sender is set; false when none is set or the worker is gone.
    bool send_to_worker(ControlCommand command) const;
    // The stop given with the worker; a token that never fires when none was given.
    std::stop_token drive_stop() const;
    // The service client whose requests the drive's stop cancels; null when api() is.
    std::shared_ptr<ApiClient> drive_api() const;

    // Content downloads in progress; raised and lowered around each hydration.
    std::atomic<uint32_t> downloads { 0 };
    // False while the user's role may not change the drive; local changes are then refused.
    std::atomic<bool> writable { true };
    // How far the drive's folder shows the mirror: none while no folder shows it (the worker
    // then answers for the mirror alone), else the position up to which every change is in the
    // folder. Written by the projection, read by the worker's report.
    void set_shown(std::optional<MirrorPosition> position);
    std::optional<MirrorPosition> shown() const;

    // Items the drive cannot place or show as the service has them.
    StreamProblems& problems() { return m_problems; }

private:
    std::mutex m_db_lock;
    sql::Database m_db;                   // guarded by m_db_lock
    std::optional<Uuid> m_claimed_write; // guarded by m_db_lock
    StoreIdentity const m_identity;
    std::filesystem::path const m_stage;
    std::shared_ptr<ApiClient> const m_api;

    mutable std::mutex m_context_lock;
    ConflictNameContext m_conflict_context; // guarded by m_context_lock

    mutable std::mutex m_worker_lock;
    std::optional<CommandSender> m_worker; // guarded by m_worker_lock
    std::stop_token m_drive_stop;          // guarded by m_worker_lock

    StreamProblems m_problems; // its own lock

    mutable std::mutex m_shown_lock;
    std::optional<MirrorPosition> m_shown; // guarded by m_shown_lock

    // Last, so its thread ends before the rest goes. Thread-safe.
    StagedDiscards m_discards;
};

// Opens (creating when missing) the database at `database_path`, whose folder must exist: busy
// timeout 5 s, write-ahead log, the schema created if missing, then the identity: a new file is
// claimed for `identity`; a file of another server (compared byte for byte), account or
// namespace fails with IdentityMismatch "store belongs to <stored>, not <expected>" and is left
// untouched. An unreadable stored id fails with InvalidId. The identity and state rows are
// written together, and a missing state row is restored on every open. A file from before the
// outbox's `sent` column (write_claim.h) gets it, 0 for every write.
Result<std::shared_ptr<StreamStore>> open_stream_store(std::filesystem::path const& database_path,
    StoreIdentity const& identity, std::shared_ptr<ApiClient> api, ConflictNameContext conflict_context);

// The operations below run on the connection of a caller that holds the database lock, so that
// several can share one transaction. SQL failures are Database errors.

Result<StreamState> read_stream_state(sql::Database& db);

// Raises the change counter and returns its new value: 1 in a new database, then 2, ...
// Every row touched by one change carries the number; a rolled-back change gives it again.
Result<int64_t> next_change(sql::Database& db);

// The row of `id`, removed or not; none when there is no row.
Result<std::optional<StreamItem>> get_item(sql::Database& db, Uuid id);

// Writes the row of `item.id` (its `removed` field is ignored) with `change`, reviving a
// removed row. Fails with InvalidValue "invalid name" when the name fails is_valid_name: names
// from the service are joined into paths later.
Result<void> upsert_item(sql::Database& db, StreamItem const& item, int64_t change);

// Binds ?1 ... ?11 of a statement to id, parent_id, name, name_key, kind, size, revision_id,
// content_hash, version, modified_ms and `change`, the columns of `items` in table order.
Result<void> bind_item_values(sql::Statement& statement, StreamItem const& item, int64_t change);

// Marks the row removed under `change`; an unknown id changes nothing and is no error.
Result<void> mark_item_removed(sql::Database& db, Uuid id, int64_t change);

// Forgets cached content of nodes that have no row any more.
Result<void> prune_materialized(sql::Database& db);

// Adds `delta` to the statistics of the UTC day of `now_ms` (of the clock for the first form).
// Stored counts that do not read fail with Serialization and nothing is written.
Result<void> add_daily_stats(sql::Database& db, Counts const& delta);
Result<void> add_daily_stats_at(sql::Database& db, Counts const& delta, int64_t now_ms);

// The columns every item read selects, in the order read_stream_item expects.
inline constexpr char stream_item_columns[] = "id, parent_id, name, kind, size, revision_id, content_hash, version, modified_ms, removed";

// Reads the ten item columns starting at `first`. Only an id that is no UUID fails (Database);
// an unreadable parent, revision or hash reads as absent, any kind but "folder" as a file, and
// any `removed` value but 0 as removed.
Result<StreamItem> read_stream_item(sql::Statement const& statement, int first = 0);

// The Database error of a one-row statement that found no row.
CoreError no_row_error(std::string_view what);

}
