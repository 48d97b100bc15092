#include "core/store/snapshot.h"

#include <algorithm>
#include <memory>
#include <pthread.h>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "core/store/ordered_build.h"
#include "core/store/row_codec.h"
#include "core/store/side_reads.h"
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
    SideRowWriter writer(reads, tree);
    while (TRY(statement->step())) {
        auto* node = writer.start_row();
        if (!node)
            return fail(CoreError::database(SQLITE_INTERRUPT, "the load ended first"));
        writer.end_row(TRY(rows::node_row_unnamed(*statement, *node)));
    }
    writer.flush();
    TRY(transaction.commit());
    return {};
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
    TRY(load_rest(snapshot, load_trees && with_index, queue_generation));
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
