#include "core/store/snapshot.h"

#include <algorithm>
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

// Reads rows that arrive in storage order (random for UUID keys) into an ordered map. Inserting
// them one by one would walk a tree far larger than the CPU caches for every row. Instead each
// row is decoded into a map node of its own (made through a scratch map and detached at once),
// the detached nodes are sorted by key, and the map is built by appending in key order. Rows
// are decoded straight into their final place and the sort moves only small handles. A key
// stored twice keeps its first row, which the tables' primary keys never allow anyway.
template<typename Map, typename Decode>
Result<Map> read_ordered(sql::Statement& statement, Decode decode)
{
    using Key = typename Map::key_type;
    using Node = typename Map::node_type;
    // UUIDs are copied next to their handle so the sort reads no node; texts are compared
    // where they are.
    constexpr bool copy_key = std::is_trivially_copyable_v<Key>;
    using Entry = std::conditional_t<copy_key, std::pair<Key, Node>, Node>;
    // A map node's links come right before its key.
    constexpr size_t prefetch_ahead = 8;
    constexpr ptrdiff_t node_header_bytes = 32;
    auto key_of = [](Entry const& entry) -> Key const& {
        if constexpr (copy_key)
            return entry.second.key();
        else
            return entry.key();
    };
    Map scratch;
    std::vector<Entry> entries;
    while (TRY(statement.step())) {
        auto node = scratch.extract(scratch.emplace().first);
        TRY(decode(statement, node.key(), node.mapped()));
        if constexpr (copy_key)
            entries.emplace_back(node.key(), std::move(node));
        else
            entries.push_back(std::move(node));
    }
    if constexpr (copy_key)
        std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.first < b.first; });
    else
        std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.key() < b.key(); });
    Map map;
    for (size_t index = 0; index < entries.size(); ++index) {
        // Linking a node writes to it, and the nodes lie in memory in the order the rows came
        // in; fetching a few ahead hides most of those cache misses.
        if (index + prefetch_ahead < entries.size()) {
            auto const* key = reinterpret_cast<char const*>(&key_of(entries[index + prefetch_ahead]));
            __builtin_prefetch(key, 1);
            __builtin_prefetch(key - node_header_bytes, 1);
        }
        if constexpr (copy_key)
            map.insert(map.end(), std::move(entries[index].second));
        else
            map.insert(map.end(), std::move(entries[index]));
    }
    return map;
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

// A tree as stored at `generation`, read in a transaction of the side connection's own. Every
// write to a tree raises the generation in the same commit, so equal generations mean equal
// trees; a commit that came between the two reads makes this fail, and the tree is read again
// on the handle's own connection.
Result<NodeMap> read_tree_at(sql::Database& database, Tree tree, int64_t generation)
{
    auto transaction = TRY(sql::Transaction::begin(database, sql::TransactionKind::Deferred));
    if (TRY(read_generation(database)) != generation)
        return fail(CoreError::database(SQLITE_BUSY, "the store changed while it was read"));
    auto nodes = TRY(read_tree(database, tree));
    TRY(transaction.commit());
    return nodes;
}

}

Result<StoreSnapshot> Store::load(bool load_trees) { return load(load_trees, std::nullopt); }

Result<StoreSnapshot> Store::load(bool load_trees, std::optional<int64_t> queue_generation, bool with_index)
{
    auto transaction = TRY(sql::Transaction::begin(m_database, sql::TransactionKind::Deferred));
    StoreSnapshot snapshot;
    snapshot.generation = TRY(read_generation(m_database));

    auto* cursor = TRY(m_database.cached("SELECT cursor FROM sync_state WHERE namespace_id = ?1"));
    rows::ResetGuard cursor_guard(cursor);
    TRY(rows::bind_uuid(*cursor, 1, m_identity.namespace_id));
    if (TRY(cursor->step()))
        snapshot.cursor = TRY(cursor->column_int64(0));

    // The three trees are most of a large load. A large tree is read on a thread and connection
    // of its own while this thread reads the rest. A small one is read here: its load is too
    // short to gain from a thread, and the memory of a tree read on a thread comes from that
    // thread's malloc arena, where this thread's later allocations cannot reuse it once freed.
    // A tree that could not be read on its thread (no thread, no connection, a commit in
    // between, a bad row) is read here afterwards, so the outcome is what one connection gives,
    // errors included, in the same order.
    std::array<std::optional<Result<NodeMap>>, 3> side_trees;
    Result<void> rest;
    {
        std::vector<std::jthread> readers;
        for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced }) {
            if (!load_trees || m_side_load_rows == std::numeric_limits<int64_t>::max() || TRY(row_bound(tree)) < m_side_load_rows)
                continue;
            try {
                readers.emplace_back([this, tree, generation = snapshot.generation, &side_trees] {
                    auto reader = tree_reader(tree);
                    side_trees[size_t(tree)] = reader ? read_tree_at(**reader, tree, generation) : fail(std::move(reader.error()));
                });
                pthread_setname_np(readers.back().native_handle(), "store-load");
            } catch (std::system_error const&) {
                break;
            }
        }
        rest = load_rest(snapshot, load_trees && with_index, queue_generation);
    }
    if (load_trees) {
        std::array<NodeMap, 3> trees;
        for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced }) {
            auto& side = side_trees[size_t(tree)];
            trees[size_t(tree)] = side && *side ? std::move(**side) : TRY(load_tree(tree));
        }
        snapshot.trees = std::move(trees);
    }
    TRY(std::move(rest));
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
