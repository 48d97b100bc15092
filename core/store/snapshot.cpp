#include "core/store/snapshot.h"

#include <algorithm>
#include <set>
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
// row goes into its map node at once (through a scratch map that never holds more than one),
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
    Map scratch;
    std::vector<Entry> entries;
    while (TRY(statement.step())) {
        auto [key, row] = TRY(decode(statement));
        auto position = scratch.emplace(std::move(key), std::move(row)).first;
        if constexpr (copy_key)
            entries.emplace_back(position->first, scratch.extract(position));
        else
            entries.push_back(scratch.extract(position));
    }
    if constexpr (copy_key)
        std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.first < b.first; });
    else
        std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.key() < b.key(); });
    Map map;
    for (auto& entry : entries) {
        if constexpr (copy_key)
            map.insert(map.end(), std::move(entry.second));
        else
            map.insert(map.end(), std::move(entry));
    }
    return map;
}

}

Result<StoreSnapshot> Store::load(bool load_trees) { return load(load_trees, std::nullopt); }

Result<StoreSnapshot> Store::load(bool load_trees, std::optional<int64_t> queue_generation)
{
    auto transaction = TRY(sql::Transaction::begin(m_database, sql::TransactionKind::Deferred));
    StoreSnapshot snapshot;

    auto* generation = TRY(m_database.cached("SELECT generation FROM store_identity WHERE singleton = 1"));
    rows::ResetGuard generation_guard(generation);
    if (!TRY(generation->step()))
        return fail(CoreError::database(SQLITE_NOTFOUND, "the store has no identity row"));
    snapshot.generation = TRY(generation->column_int64(0));

    auto* cursor = TRY(m_database.cached("SELECT cursor FROM sync_state WHERE namespace_id = ?1"));
    rows::ResetGuard cursor_guard(cursor);
    TRY(rows::bind_uuid(*cursor, 1, m_identity.namespace_id));
    if (TRY(cursor->step()))
        snapshot.cursor = TRY(cursor->column_int64(0));

    if (load_trees) {
        std::array<NodeMap, 3> trees;
        for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced })
            trees[size_t(tree)] = TRY(load_tree(tree));
        snapshot.trees = std::move(trees);
        snapshot.index = TRY(load_index());
    }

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

    TRY(transaction.commit());
    return snapshot;
}

Result<NodeMap> Store::load_tree(Tree tree)
{
    auto* statement = TRY(m_database.cached(select_tree(tree)));
    rows::ResetGuard guard(statement);
    return read_ordered<NodeMap>(*statement, [](sql::Statement const& row) -> Result<std::pair<Uuid, NodeState>> {
        auto node = TRY(rows::node_row(row));
        Uuid id = node.id;
        return std::pair(id, std::move(node));
    });
}

Result<LocalIndex> Store::load_index()
{
    auto* statement = TRY(m_database.cached(
        "SELECT path, id, kind, size, mtime_ns, inode, content_hash, conflict_of, conflict_reason FROM local_index"));
    rows::ResetGuard guard(statement);
    return read_ordered<LocalIndex>(*statement, [](sql::Statement const& row) -> Result<std::pair<std::string, LocalIndexEntry>> {
        auto entry = TRY(rows::index_row(row));
        std::string path = entry.path;
        return std::pair(std::move(path), std::move(entry));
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
