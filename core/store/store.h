#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "core/store/drive_folder_record.h"
#include "core/store/intents.h"
#include "core/model/node.h"
#include "core/store/open_handles.h"
#include "core/store/snapshot.h"
#include "core/store/statistics.h"
#include "core/store/store_change.h"
#include "core/store/store_identity.h"
#include "core/util/result.h"
#include "core/util/sqlite.h"

namespace drive {

// A handle on one drive's state database: one SQLite connection (and, once large trees have
// been loaded, one more per tree, which only load() uses) and the identity it was opened for. A
// handle is used by one thread at a time (it may move between threads); any number of
// handles on one file may exist at once, each thread with its own. SQLite's locks, waited for
// up to 5 s, order the writers; lost updates between handles are prevented by the generation
// check of apply().
//
// The engine writes only through load() then apply(); the user's decisions go through
// apply_intent() and the folder selection, which never touch the generation.
class Store {
public:
    // Opens (creating when missing) the database at `path`, brings its schema up to date,
    // claims it for `identity`, and takes back the statistics a reset kept beside it. Fails
    // with IdentityMismatch when the file belongs to another identity, or holds trees, ops, a
    // cursor or an index but no identity ("an unidentified store with data").
    static Result<Store> open(std::filesystem::path const& path, StoreIdentity const& identity);
    // Opens an existing database for the identity stored in it. Database when the file or its
    // identity row is missing; InvalidId when a stored id is not a UUID.
    static Result<Store> open_existing(std::filesystem::path const& path);
    // Resets the store when it holds no unsynced work: true when it was reset, false when it
    // was kept. Io while another handle on the file is open in this process.
    static Result<bool> discard_if_clean(std::filesystem::path const& path);
    // Keeps the statistics in the side file, then removes the database and its "-wal" and
    // "-shm" files. A missing database only has leftover companions removed. Io while another
    // handle on the file is open in this process; nothing is removed after a failure to keep
    // the statistics.
    static Result<void> reset(std::filesystem::path const& path);

    Store(Store&&) noexcept = default;
    // Closes this handle's connection before it gives up its registration.
    Store& operator=(Store&& other) noexcept;
    Store(Store const&) = delete;
    Store& operator=(Store const&) = delete;
    ~Store() = default;

    StoreIdentity const& identity() const { return m_identity; }
    std::filesystem::path const& path() const { return m_path; }

    // Runs SQLite's quick check of every page: none when the file is sound, else the first
    // problem it names.
    Result<std::optional<std::string>> check_integrity();
    // Set on a new store that replaced a damaged one (see open_drive_store): what to report.
    std::optional<std::string> const& rebuilt_note() const { return m_rebuilt_note; }
    void set_rebuilt_note(std::string note) { m_rebuilt_note = std::move(note); }

    // True while a queued op or import exists, or the local and synced trees differ in a node,
    // a parent, a name, a kind or a content hash.
    Result<bool> has_unsynced_work();

    // Reads everything an engine operation starts from in one read transaction; the trees and
    // the index only when `load_trees` is set. A stored value that does not decode fails the
    // whole load (InvalidId, InvalidHash, InvalidValue, Serialization, Database). Large trees
    // are read on threads of their own, each in a read transaction that sees the same
    // generation as the rest; every node and name is still allocated on the calling thread,
    // and the call returns only after those threads have ended.
    Result<StoreSnapshot> load(bool load_trees);
    // As load, but leaves the queue unread (ops_loaded false) when the stored generation equals
    // `queue_generation`: only apply() writes the queue and every apply raises the generation,
    // so a caller holding the queue of that generation holds what is stored. Without
    // `with_index` the index is left unread (absent) even with the trees.
    Result<StoreSnapshot> load(bool load_trees, std::optional<int64_t> queue_generation, bool with_index = true);
    // Trees of at least `rows` rows are read and decoded on threads of their own, while the
    // calling thread makes their nodes; 0 sends every tree there, INT64_MAX none.
    void set_side_load_rows(int64_t rows) { m_side_load_rows = rows; }
    static constexpr int64_t default_side_load_rows = 100'000;
    Result<NodeMap> load_tree(Tree tree);
    Result<LocalIndex> load_index();
    Result<PinMap> load_pins();
    Result<std::vector<Import>> load_imports();
    Result<std::vector<Uuid>> load_id_list(IdListTable table);
    // The exclusion list (excluded pins except the root's), ascending by id, each with its name
    // and ancestors from the remote tree.
    Result<std::vector<Exclusion>> list_pins_with_ancestors();

    // Commits the whole journal in one transaction only when the stored generation still equals
    // commit.generation, raising it by one; StoreChanged otherwise. Any failure writes nothing,
    // not even the generation.
    Result<void> apply(StoreCommit commit);
    // As apply, with `rows` written after the journal in the same transaction.
    Result<void> apply(StoreCommit commit, StoreRows const& rows);

    Result<void> apply_intent(StoreIntent const& intent, int64_t now);
    // Makes the topmost of the chosen folders the exclusion list (files and the root are
    // dropped; an existing exclusion of the root stays) and returns that list.
    Result<std::vector<Uuid>> apply_folder_selection(std::span<Uuid const> chosen, int64_t now);
    // Adds the root to the exclusion list, leaving the other exclusions as they are.
    Result<void> exclude_all(int64_t now);

    // The recorded identity of the drive's folder, and whether the drive has synced anything.
    // Recorded through the SetDriveFolder change.
    Result<DriveFolderRecord> drive_folder();

    Result<StatsSummary> stats_summary(int64_t now);
    Result<std::optional<int64_t>> last_full_sync();
    // Records a complete sync at `now` unless one was recorded less than 60 s earlier.
    Result<void> record_full_sync(int64_t now);

private:
    // SQLite's page cache in KiB, grown only as used. SQLite's own default: every plan reads the
    // trees whole, which no cache of a large drive holds, so a larger cache only held more of
    // the last read's pages (8 MiB of a 50k-file drive's peak, with no gain in speed); a commit
    // of at least bulk_nodes nodes (a bootstrap) inserts ids in random order into the trees' id
    // indexes and runs more than twice as fast with the larger cache while it lasts.
    static constexpr int page_cache_kib = 2 * 1024;
    static constexpr int bulk_page_cache_kib = 32 * 1024;
    static constexpr size_t bulk_nodes = 100'000;
    // The page cache of each side connection a load reads a tree on. Its rows are read in one
    // pass, so pages are not read twice; the cache stays with the connection, in the malloc
    // arenas of the threads that read, so it is kept small.
    static constexpr int tree_reader_cache_kib = 256;

    Store(sql::Database database, StoreIdentity identity, std::filesystem::path path, OpenHandles::Registration registration);

    static Result<Store> configure(sql::Database database, StoreIdentity const& identity,
        std::filesystem::path const& path, OpenHandles::Registration registration);
    Result<void> claim_identity();
    Result<void> import_kept_stats();
    // The reset itself; the caller holds the file's OpenHandles::Exclusive.
    static Result<void> reset_locked(std::filesystem::path const& path);

    // The side connection `tree` is read on, opened on first use.
    Result<sql::Database*> tree_reader(Tree tree);
    // At least the number of nodes stored in `tree`; read on this handle's connection.
    Result<int64_t> row_bound(Tree tree);
    // What load() reads on this handle's connection besides the trees: the index when
    // `load_index_too`, the queue (unless `queue_generation` says the caller holds it), pins,
    // imports, discards and held nodes.
    Result<void> load_rest(StoreSnapshot& snapshot, bool load_index_too, std::optional<int64_t> queue_generation);

    Result<void> apply_change(StoreChange const& change);
    Result<void> set_excluded(std::span<Uuid const> ids, int64_t now);
    Result<std::vector<std::pair<int64_t, Counts>>> load_stats_days();

    // Declared first so that it is released after the connection has closed.
    OpenHandles::Registration m_registration;
    sql::Database m_database;
    // Connections of their own on the same file, one per tree, on which load() reads the trees
    // at the same time as the rest. Each is used only by the thread a load starts for its tree
    // and joins before it returns, so the handle's one-thread rule covers them; closed before
    // m_database.
    std::array<sql::Database, 3> m_tree_readers;
    int64_t m_side_load_rows = default_side_load_rows;
    StoreIdentity m_identity;
    std::filesystem::path m_path;
    std::optional<std::string> m_rebuilt_note;
};

}
