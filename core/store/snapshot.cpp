#include "core/store/snapshot.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <sqlite3.h>

#include "core/store/row_codec.h"
#include "core/store/store.h"

namespace drive {

std::string_view pin_kind_text(PinKind kind)
{
    switch (kind) {
    case PinKind::Pinned:
        return "pinned";
    case PinKind::Cached:
        return "cached";
    case PinKind::Excluded:
        return "excluded";
    }
    return "pinned";
}

Result<PinKind> parse_pin_kind(std::string_view text)
{
    if (text == "pinned")
        return PinKind::Pinned;
    if (text == "cached")
        return PinKind::Cached;
    if (text == "excluded")
        return PinKind::Excluded;
    return fail(CoreError::invalid_value("pin kind " + std::string(text)));
}

namespace {

// At least the number of rows in a tree's table, at no more cost than a walk down its rowid
// tree: rowids only grow.
std::string_view select_row_bound(Tree tree)
{
    switch (tree) {
    case Tree::Remote:
        return "SELECT max(rowid) FROM remote_nodes";
    case Tree::Local:
        return "SELECT max(rowid) FROM local_nodes";
    case Tree::Synced:
        return "SELECT max(rowid) FROM synced_nodes";
    }
    return {};
}

std::string_view select_tree(Tree tree)
{
    switch (tree) {
    case Tree::Remote:
        return "SELECT id, parent_id, name, kind, content_hash, revision_id, version FROM remote_nodes";
    case Tree::Local:
        return "SELECT id, parent_id, name, kind, content_hash, revision_id, version FROM local_nodes";
    case Tree::Synced:
        return "SELECT id, parent_id, name, kind, content_hash, revision_id, version FROM synced_nodes";
    }
    return {};
}

// Rows arrive in storage order (random for UUID keys). Inserting them one by one into an
// ordered map would walk a tree far larger than the CPU caches for every row. Instead each row
// is decoded into a map node of its own (made through a scratch map and detached at once), the
// detached nodes are sorted by key, and the map is built by appending in key order. Rows are
// decoded straight into their final place and the sort moves only small handles. A key stored
// twice keeps its first row, which the tables' primary keys never allow anyway.
template<typename Map>
class OrderedBuild {
public:
    using Key = typename Map::key_type;
    using Node = typename Map::node_type;

    // A new detached node made from `args`; its key may be set by the caller before it is added.
    template<typename... Args>
    Node make_node(Args&&... args) { return m_scratch.extract(m_scratch.emplace(std::forward<Args>(args)...).first); }
    void add(Node node)
    {
        if constexpr (copy_key)
            m_entries.emplace_back(node.key(), std::move(node));
        else
            m_entries.push_back(std::move(node));
    }
    // Room for `nodes` nodes, so that a large tree is not moved while it grows.
    void reserve(size_t nodes) { m_entries.reserve(nodes); }
    // The map of the nodes added. Allocates nothing (the sorted handles are freed), so it
    // may run on any thread.
    Map finish()
    {
        if constexpr (copy_key)
            std::sort(m_entries.begin(), m_entries.end(), [](Entry const& a, Entry const& b) { return a.first < b.first; });
        else
            std::sort(m_entries.begin(), m_entries.end(), [](Entry const& a, Entry const& b) { return a.key() < b.key(); });
        Map map;
        for (size_t index = 0; index < m_entries.size(); ++index) {
            // Linking a node writes to it, and the nodes lie in memory in the order the rows
            // came in; fetching a few ahead hides most of those cache misses.
            if (index + prefetch_ahead < m_entries.size()) {
                auto const* key = reinterpret_cast<char const*>(&key_of(m_entries[index + prefetch_ahead]));
                __builtin_prefetch(key, 1);
                __builtin_prefetch(key - node_header_bytes, 1);
            }
            if constexpr (copy_key)
                map.insert(map.end(), std::move(m_entries[index].second));
            else
                map.insert(map.end(), std::move(m_entries[index]));
        }
        m_entries = std::vector<Entry>();
        return map;
    }

private:
    // UUIDs are copied next to their handle so the sort reads no node; texts are compared
    // where they are.
    static constexpr bool copy_key = std::is_trivially_copyable_v<Key>;
    using Entry = std::conditional_t<copy_key, std::pair<Key, Node>, Node>;
    // A map node's links come right before its key.
    static constexpr size_t prefetch_ahead = 8;
    static constexpr ptrdiff_t node_header_bytes = 32;
    static Key const& key_of(Entry const& entry)
    {
        if constexpr (copy_key)
            return entry.second.key();
        else
            return entry.key();
    }

    Map m_scratch;
    std::vector<Entry> m_entries;
};

// Room reserved for the nodes of a tree read on a side thread at most: its bound is only an
// estimate.
constexpr int64_t max_reserved_nodes = 1 << 22;

template<typename Map, typename Decode>
Result<Map> read_ordered(sql::Statement& statement, Decode decode)
{
    OrderedBuild<Map> build;
    while (TRY(statement.step())) {
        auto node = build.make_node();
        TRY(decode(statement, node.key(), node.mapped()));
        build.add(std::move(node));
    }
    return build.finish();
}

Result<NodeMap> read_tree(sql::Database& database, Tree tree)
{
    auto* statement = TRY(database.cached(select_tree(tree)));
    rows::ResetGuard guard(statement);
    return read_ordered<NodeMap>(*statement, [](sql::Statement const& row, Uuid& key, NodeState& node) -> Result<void> {
        TRY(rows::node_row(row, node));
        key = node.id;
        return {};
    });
}

Result<int64_t> read_generation(sql::Database& database)
{
    auto* generation = TRY(database.cached("SELECT generation FROM store_identity WHERE singleton = 1"));
    rows::ResetGuard guard(generation);
    if (!TRY(generation->step()))
        return fail(CoreError::database(SQLITE_NOTFOUND, "the store has no identity row"));
    return generation->column_int64(0);
}

// Rows of a tree decoded on a side thread, handed to the loading thread a batch at a time.
struct DecodedRows {
    std::vector<NodeState> nodes; // names left empty
    std::string names;            // the names, one after another
    std::vector<size_t> name_ends;
};

// The trees of one load that are read on threads of their own. Each side thread steps its own
// connection and decodes the rows, the costly part, into a few batches it fills in turn; the
// loading thread makes the map nodes and names from them. Every allocation that outlives the
// load is thus made on the loading thread: glibc serves a thread from its own arena, and an
// engine that loaded large trees on other threads came to hold several arenas' worth of freed
// trees. The batches are small and made by the loading thread too, so a side thread allocates
// little beyond what SQLite keeps for its connection. Once the loading thread holds all of a
// tree's nodes, the side thread sorts and links them, which allocates nothing.
class SideReads {
public:
    static constexpr size_t batch_rows = 1024;
    static constexpr size_t batches_per_tree = 3;
    static constexpr size_t typical_name_bytes = 32;

    SideReads()
    {
        for (auto& tree : m_trees) {
            tree.empty.reserve(batches_per_tree);
            tree.filled.reserve(batches_per_tree);
            for (auto& batch : tree.batches)
                tree.empty.push_back(&batch);
        }
    }

    // Loading thread, before the tree's thread starts; undone when it did not.
    void start(Tree tree, bool started)
    {
        std::lock_guard guard(m_lock);
        auto& side = m_trees[size_t(tree)];
        side.stage = started ? Stage::Reading : Stage::Idle;
        if (started) {
            // Made here, so that the side thread allocates nothing of its own but for a batch
            // of unusually long names.
            for (auto& batch : side.batches) {
                batch.nodes.reserve(batch_rows);
                batch.name_ends.reserve(batch_rows);
                batch.names.reserve(batch_rows * typical_name_bytes);
            }
        }
    }
    OrderedBuild<NodeMap>& build(Tree tree) { return m_trees[size_t(tree)].build; }

    // Side thread: a batch to fill, or null once the load gave up.
    DecodedRows* empty_batch(Tree tree)
    {
        std::unique_lock guard(m_lock);
        auto& side = m_trees[size_t(tree)];
        m_changed.wait(guard, [&] { return m_given_up || !side.empty.empty(); });
        if (m_given_up)
            return nullptr;
        auto* batch = side.empty.back();
        side.empty.pop_back();
        return batch;
    }
    void hand_over(Tree tree, DecodedRows* batch)
    {
        std::lock_guard guard(m_lock);
        m_trees[size_t(tree)].filled.push_back(batch);
        m_changed.notify_all();
    }
    // Side thread, once its rows are read (or failed). When they were read, waits until the
    // loading thread holds all of the tree's nodes, and makes the map of them.
    void finish(Tree tree, Result<void> outcome)
    {
        std::unique_lock guard(m_lock);
        auto& side = m_trees[size_t(tree)];
        bool read = outcome.has_value();
        side.outcome = std::move(outcome);
        side.stage = Stage::Finished;
        m_changed.notify_all();
        if (!read)
            return;
        m_changed.wait(guard, [&] { return m_given_up || side.stage == Stage::Drained; });
        if (m_given_up)
            return;
        guard.unlock();
        side.tree = side.build.finish();
        guard.lock();
        side.stage = Stage::Built;
        m_changed.notify_all();
    }

    // Loading thread: the next filled batch of any tree, or nothing once every side tree is
    // finished and all its batches taken.
    std::optional<std::pair<Tree, DecodedRows*>> next_batch()
    {
        std::unique_lock guard(m_lock);
        for (;;) {
            bool reading = false;
            // The trees take turns: a side thread whose batches wait stops reading, and a tree
            // left behind would be read alone at the end.
            for (size_t turn = 0; turn < m_trees.size(); ++turn) {
                size_t index = (m_next_turn + turn) % m_trees.size();
                auto& side = m_trees[index];
                if (!side.filled.empty()) {
                    auto* batch = side.filled.front();
                    side.filled.erase(side.filled.begin());
                    m_next_turn = index + 1;
                    return std::pair(Tree(index), batch);
                }
                if (side.stage == Stage::Finished) {
                    side.stage = Stage::Drained;
                    m_changed.notify_all();
                }
                reading |= side.stage == Stage::Reading;
            }
            if (!reading)
                return std::nullopt;
            m_changed.wait(guard);
        }
    }
    void give_back(Tree tree, DecodedRows* batch)
    {
        std::lock_guard guard(m_lock);
        m_trees[size_t(tree)].empty.push_back(batch);
        m_changed.notify_all();
    }
    // Loading thread, after next_batch() returned nothing: the tree, or nothing when it was
    // not read on a side thread or that read failed.
    std::optional<NodeMap> take_tree(Tree tree)
    {
        std::unique_lock guard(m_lock);
        auto& side = m_trees[size_t(tree)];
        if (side.stage == Stage::Idle || !side.outcome || !*side.outcome)
            return std::nullopt;
        m_changed.wait(guard, [&] { return side.stage == Stage::Built; });
        return std::move(side.tree);
    }
    // Wakes every side thread waiting on the loading thread; they end without their tree.
    void give_up()
    {
        std::lock_guard guard(m_lock);
        m_given_up = true;
        m_changed.notify_all();
    }

private:
    enum class Stage {
        Idle,     // not read on a side thread
        Reading,  // rows are being read and handed over
        Finished, // outcome is set; filled batches may remain
        Drained,  // the loading thread took every batch; the side thread makes the map
        Built,
    };
    struct SideTree {
        std::array<DecodedRows, batches_per_tree> batches; // each in `empty`, in `filled` or held by one thread
        std::vector<DecodedRows*> empty;  // guarded by m_lock
        std::vector<DecodedRows*> filled; // guarded by m_lock; oldest first
        Stage stage = Stage::Idle;        // guarded by m_lock
        std::optional<Result<void>> outcome; // guarded by m_lock
        // Filled by the loading thread until Drained, made into `tree` by the side thread until
        // Built.
        OrderedBuild<NodeMap> build;
        NodeMap tree;
    };

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_given_up = false; // guarded by m_lock
    size_t m_next_turn = 0;  // guarded by m_lock; the tree next_batch() looks at first
    std::array<SideTree, 3> m_trees;
};

// Gives up a load's side reads when the loading thread leaves, so that no side thread waits for
// it forever; then the threads are joined.
class SideThreads {
public:
    explicit SideThreads(SideReads& reads)
        : m_reads(reads)
    {
    }
    ~SideThreads()
    {
        m_reads.give_up();
        m_threads.clear();
    }
    SideThreads(SideThreads const&) = delete;
    SideThreads& operator=(SideThreads const&) = delete;
    std::vector<std::jthread>& threads() { return m_threads; }

private:
    SideReads& m_reads;
    std::vector<std::jthread> m_threads;
};

// Decodes the rows of `tree` as stored at `generation`, in a read transaction of the side
// connection's own. Every write to a tree raises the generation in the same commit, so equal
// generations mean equal trees; a commit that came between the two reads makes this fail, and
// the tree is read again on the handle's own connection.
Result<void> decode_tree_at(SideReads& reads, sql::Database& database, Tree tree, int64_t generation)
{
    auto transaction = TRY(sql::Transaction::begin(database, sql::TransactionKind::Deferred));
    if (TRY(read_generation(database)) != generation)
        return fail(CoreError::database(SQLITE_BUSY, "the store changed while it was read"));
    auto* statement = TRY(database.cached(select_tree(tree)));
    rows::ResetGuard guard(statement);
    DecodedRows* batch = nullptr;
    while (TRY(statement->step())) {
        if (!batch) {
            batch = reads.empty_batch(tree);
            if (!batch)
                return fail(CoreError::database(SQLITE_INTERRUPT, "the load ended first"));
            batch->nodes.clear();
            batch->names.clear();
            batch->name_ends.clear();
        }
        auto name = TRY(rows::node_row_unnamed(*statement, batch->nodes.emplace_back()));
        batch->names.append(name);
        batch->name_ends.push_back(batch->names.size());
        if (batch->nodes.size() == SideReads::batch_rows) {
            reads.hand_over(tree, batch);
            batch = nullptr;
        }
    }
    if (batch)
        reads.hand_over(tree, batch);
    TRY(transaction.commit());
    return {};
}

// The map nodes of a batch's rows, made on the calling thread.
void add_rows(OrderedBuild<NodeMap>& build, DecodedRows& batch)
{
    size_t name_start = 0;
    for (size_t row = 0; row < batch.nodes.size(); ++row) {
        auto& decoded = batch.nodes[row];
        auto node = build.make_node(decoded.id, std::move(decoded));
        size_t name_end = batch.name_ends[row];
        node.mapped().name.assign(batch.names, name_start, name_end - name_start);
        name_start = name_end;
        build.add(std::move(node));
    }
}

}

Result<StoreSnapshot> Store::load(bool load_trees) { return load(load_trees, std::nullopt); }

Result<StoreSnapshot> Store::load(bool load_trees, std::optional<int64_t> queue_generation)
{
    auto transaction = TRY(sql::Transaction::begin(m_database, sql::TransactionKind::Deferred));
    StoreSnapshot snapshot;
    snapshot.generation = TRY(read_generation(m_database));

    auto* cursor = TRY(m_database.cached("SELECT cursor FROM sync_state WHERE namespace_id = ?1"));
    rows::ResetGuard cursor_guard(cursor);
    TRY(rows::bind_uuid(*cursor, 1, m_identity.namespace_id));
    if (TRY(cursor->step()))
        snapshot.cursor = TRY(cursor->column_int64(0));

    if (load_trees) {
        // The three trees are most of a large load. A large tree is read and decoded on a
        // thread and connection of its own while this thread makes its nodes; a small one is
        // read here, as its load is too short to gain from a thread. A tree that could not be
        // read on its thread (no thread, no connection, a commit in between, a bad row) is read
        // here afterwards, so the outcome is what one connection gives, errors included, in
        // the same order.
        std::array<bool, 3> on_side {};
        auto reads = std::make_unique<SideReads>();
        for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced }) {
            if (m_side_load_rows == std::numeric_limits<int64_t>::max())
                break;
            int64_t bound = TRY(row_bound(tree));
            on_side[size_t(tree)] = bound >= m_side_load_rows;
            // The bound may lie far above the count after much churn; pages of the room that
            // are never written cost no memory.
            if (on_side[size_t(tree)])
                reads->build(tree).reserve(size_t(std::min<int64_t>(bound, max_reserved_nodes)));
        }
        std::array<NodeMap, 3> trees;
        {
            SideThreads side_threads(*reads);
            for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced }) {
                if (!on_side[size_t(tree)])
                    continue;
                reads->start(tree, true);
                try {
                    auto& thread = side_threads.threads().emplace_back([this, tree, generation = snapshot.generation, &reads = *reads] {
                        auto reader = tree_reader(tree);
                        reads.finish(tree, reader ? decode_tree_at(reads, **reader, tree, generation) : fail(std::move(reader.error())));
                    });
                    pthread_setname_np(thread.native_handle(), "store-load");
                } catch (std::system_error const&) {
                    reads->start(tree, false);
                    break;
                }
            }
            while (auto taken = reads->next_batch()) {
                auto [tree, batch] = *taken;
                add_rows(reads->build(tree), *batch);
                reads->give_back(tree, batch);
            }
            for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced }) {
                auto side = reads->take_tree(tree);
                on_side[size_t(tree)] = side.has_value();
                if (side)
                    trees[size_t(tree)] = std::move(*side);
            }
        }
        for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced }) {
            if (!on_side[size_t(tree)])
                trees[size_t(tree)] = TRY(load_tree(tree));
        }
        snapshot.trees = std::move(trees);
    }
    TRY(load_rest(snapshot, load_trees, queue_generation));
    TRY(transaction.commit());
    return snapshot;
}

Result<void> Store::load_rest(StoreSnapshot& snapshot, bool load_index_too, std::optional<int64_t> queue_generation)
{
    if (load_index_too)
        snapshot.index = TRY(load_index());

    if (queue_generation && *queue_generation == snapshot.generation) {
        snapshot.ops_loaded = false;
    } else {
        auto* ops = TRY(m_database.cached(
            "SELECT id, payload, state, attempts, next_attempt_at, last_error, created_at, claimed_at, needs_replan"
            " FROM pending_ops ORDER BY created_at, id"));
        rows::ResetGuard ops_guard(ops);
        while (TRY(ops->step()))
            snapshot.pending_ops.push_back(TRY(rows::pending_op_row(*ops)));
    }

    snapshot.pins = TRY(load_pins());
    snapshot.imports = TRY(load_imports());
    snapshot.discards = TRY(load_id_list(IdListTable::Discards));
    auto held = TRY(load_id_list(IdListTable::HeldNodes));
    snapshot.held_nodes = std::set<Uuid>(held.begin(), held.end());
    return {};
}

Result<NodeMap> Store::load_tree(Tree tree) { return read_tree(m_database, tree); }

Result<int64_t> Store::row_bound(Tree tree)
{
    auto* statement = TRY(m_database.cached(select_row_bound(tree)));
    rows::ResetGuard guard(statement);
    TRY(statement->step());
    return TRY(statement->column_optional_int64(0)).value_or(0);
}

Result<LocalIndex> Store::load_index()
{
    auto* statement = TRY(m_database.cached(
        "SELECT path, id, kind, size, mtime_ns, inode, content_hash, conflict_of, conflict_reason FROM local_index"));
    rows::ResetGuard guard(statement);
    return read_ordered<LocalIndex>(*statement, [](sql::Statement const& row, std::string& key, LocalIndexEntry& entry) -> Result<void> {
        TRY(rows::index_row(row, entry));
        key = entry.path;
        return {};
    });
}

Result<PinMap> Store::load_pins()
{
    auto* statement = TRY(m_database.cached("SELECT node_id, kind, created_at, used_at FROM pins"));
    rows::ResetGuard guard(statement);
    PinMap pins;
    while (TRY(statement->step())) {
        auto pin = TRY(rows::pin_row(*statement));
        pins.insert_or_assign(pin.node_id, pin);
    }
    return pins;
}

Result<std::vector<Import>> Store::load_imports()
{
    auto* statement = TRY(m_database.cached(
        "SELECT id, parent_id, name, source, created_at, folders, keep, replaces FROM imports ORDER BY created_at, id"));
    rows::ResetGuard guard(statement);
    std::vector<Import> imports;
    while (TRY(statement->step()))
        imports.push_back(TRY(rows::import_row(*statement)));
    return imports;
}

Result<std::vector<Uuid>> Store::load_id_list(IdListTable table)
{
    auto* statement = TRY(m_database.cached(table == IdListTable::Discards
            ? "SELECT node_id FROM discards ORDER BY created_at, node_id"
            : "SELECT node_id FROM held_nodes ORDER BY created_at, node_id"));
    rows::ResetGuard guard(statement);
    std::vector<Uuid> ids;
    while (TRY(statement->step()))
        ids.push_back(TRY(rows::uuid_column(*statement, 0)));
    return ids;
}

Result<std::vector<Exclusion>> Store::list_pins_with_ancestors()
{
    // A walk longer than any real tree is a parent cycle in damaged data; it is cut off.
    constexpr size_t max_ancestors = 4097;
    auto remote = TRY(load_tree(Tree::Remote));
    auto pins = TRY(load_pins());
    Uuid const root = m_identity.namespace_id;

    std::vector<Exclusion> exclusions;
    for (auto const& [id, pin] : pins) {
        if (pin.kind != PinKind::Excluded || id == root)
            continue;
        Exclusion exclusion;
        exclusion.id = id;
        auto node = remote.find(id);
        if (node != remote.end()) {
            exclusion.name = node->second.name;
            auto parent = node->second.parent_id;
            while (parent && *parent != root && exclusion.path.size() < max_ancestors) {
                exclusion.path.push_back(*parent);
                auto ancestor = remote.find(*parent);
                if (ancestor == remote.end())
                    break;
                parent = ancestor->second.parent_id;
            }
            std::reverse(exclusion.path.begin(), exclusion.path.end());
        }
        exclusions.push_back(std::move(exclusion));
    }
    return exclusions;
}

}
