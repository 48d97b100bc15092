#include "core/store/snapshot.h"

#include <algorithm>
#include <set>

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

// Builds a map from rows that arrive in storage order (random for UUID keys). Inserting them
// one by one would walk a tree far larger than the CPU caches for every row; sorting compact
// (key, position) pairs first and appending in key order costs a fraction of that, and lays
// the map out in key order. A key stored twice keeps its first row, as the table's primary key
// never allows.
template<typename Row, typename KeyOf>
auto build_ordered(std::vector<Row> rows, KeyOf key_of)
{
    using Key = decltype(key_of(rows.front()));
    std::vector<std::pair<Key, uint32_t>> order;
    order.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        order.emplace_back(key_of(rows[i]), uint32_t(i));
    std::sort(order.begin(), order.end());
    using MapKey = std::conditional_t<std::is_same_v<Key, std::string_view>, std::string, Key>;
    std::map<MapKey, Row> map;
    for (auto const& [key, index] : order)
        map.emplace_hint(map.end(), MapKey(key), std::move(rows[index]));
    return map;
}

}

Result<StoreSnapshot> Store::load(bool load_trees)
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

    auto* ops = TRY(m_database.cached(
        "SELECT id, payload, state, attempts, next_attempt_at, last_error, created_at, claimed_at, needs_replan"
        " FROM pending_ops ORDER BY created_at, id"));
    rows::ResetGuard ops_guard(ops);
    while (TRY(ops->step()))
        snapshot.pending_ops.push_back(TRY(rows::pending_op_row(*ops)));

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
    std::vector<NodeState> read;
    while (TRY(statement->step()))
        read.push_back(TRY(rows::node_row(*statement)));
    return build_ordered(std::move(read), [](NodeState const& node) { return node.id; });
}

Result<LocalIndex> Store::load_index()
{
    auto* statement = TRY(m_database.cached(
        "SELECT path, id, kind, size, mtime_ns, inode, content_hash, conflict_of, conflict_reason FROM local_index"));
    rows::ResetGuard guard(statement);
    std::vector<LocalIndexEntry> read;
    while (TRY(statement->step()))
        read.push_back(TRY(rows::index_row(*statement)));
    return build_ordered(std::move(read), [](LocalIndexEntry const& entry) -> std::string_view { return entry.path; });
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
