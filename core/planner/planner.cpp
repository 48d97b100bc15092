#include "core/planner/planner.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/planner/plan_node.h"
#include "core/planner/reachability.h"

namespace drive {

namespace {

// A set filled in ascending order, queried by binary search.
class SortedIds {
public:
    void append(Uuid const& id) { m_ids.push_back(id); }
    bool contains(Uuid const& id) const { return std::binary_search(m_ids.begin(), m_ids.end(), id); }
    bool contains(std::optional<Uuid> const& id) const { return id && contains(*id); }

private:
    std::vector<Uuid> m_ids;
};

struct TwinKey {
    std::optional<Uuid> parent_id;
    std::string_view name;
    friend bool operator==(TwinKey const&, TwinKey const&) = default;
};

struct TwinKeyHash {
    size_t operator()(TwinKey const& key) const noexcept
    {
        size_t seed = key.parent_id ? UuidHash {}(*key.parent_id) : 0x9e3779b97f4a7c15ull;
        return seed ^ (std::hash<std::string_view> {}(key.name) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
    }
};

// (parent, name) to the greatest id holding that place.
using TwinMap = std::unordered_map<TwinKey, Uuid, TwinKeyHash>;

TwinMap build_twins(ReachMap const& reach)
{
    TwinMap twins;
    twins.reserve(reach.size());
    for (auto const& [id, node] : reach)
        twins.insert_or_assign(TwinKey { node->parent_id, node->name }, id);
    return twins;
}

std::optional<Uuid> twin_of(TwinMap const& twins, std::optional<Uuid> const& parent_id, std::string_view name)
{
    auto it = twins.find(TwinKey { parent_id, name });
    if (it == twins.end())
        return std::nullopt;
    return it->second;
}

// One id of the pass with its three records (each may be null).
struct Row {
    Uuid id;
    NodeState const* base = nullptr;
    NodeState const* local = nullptr;
    NodeState const* remote = nullptr;
};

// Every id of synced, reach_remote and reach_local except the root, ascending, in one merge.
std::vector<Row> build_rows(Uuid const& root_id, NodeMap const& synced, ReachMap const& remote, ReachMap const& local)
{
    std::vector<Row> rows;
    rows.reserve(std::max({ synced.size(), remote.size(), local.size() }));
    auto s = synced.begin();
    auto r = remote.begin();
    auto l = local.begin();
    while (s != synced.end() || r != remote.end() || l != local.end()) {
        Uuid const* next = nullptr;
        auto consider = [&](Uuid const& id) {
            if (!next || id < *next)
                next = &id;
        };
        if (s != synced.end())
            consider(s->first);
        if (r != remote.end())
            consider(r->first);
        if (l != local.end())
            consider(l->first);
        Row row { *next };
        if (s != synced.end() && s->first == row.id)
            row.base = &(s++)->second;
        if (r != remote.end() && r->first == row.id)
            row.remote = (r++)->second;
        if (l != local.end() && l->first == row.id)
            row.local = (l++)->second;
        if (row.id != root_id)
            rows.push_back(row);
    }
    return rows;
}

bool same_place(NodeState const& a, NodeState const& b)
{
    return a.parent_id == b.parent_id && a.name == b.name;
}

class Planner {
public:
    Planner(ConflictNameContext const& context, PlanInput const& input)
        : m_context(context)
        , m_input(input)
    {
    }

    std::vector<Op> run()
    {
        build_indexes();
        if (m_input.keep) {
            build_moved();
            build_evict();
        }
        build_deletion_sets();
        for (Row const& row : m_rows)
            emit(row);
        return std::move(m_result);
    }

private:
    void build_indexes()
    {
        m_reach_remote = reachable_ids(m_input.root_id, m_input.remote);
        m_reach_local = reachable_ids(m_input.root_id, m_input.local);
        m_changed_local = content_changed_ancestors(m_input.root_id, m_reach_local, m_input.synced);
        m_changed_remote = content_changed_ancestors(m_input.root_id, m_reach_remote, m_input.synced);
        m_twins_remote = build_twins(m_reach_remote);
        m_twins_local = build_twins(m_reach_local);
        m_rows = build_rows(m_input.root_id, m_input.synced, m_reach_remote, m_reach_local);
    }

    bool in_keep(Uuid const& id) const { return !m_input.keep || m_input.keep->contains(id); }

    void build_moved()
    {
        for (Row const& row : m_rows) {
            if (!row.local || !row.base || same_place(*row.local, *row.base))
                continue;
            Uuid current = row.id;
            while (current != m_input.root_id) {
                if (!m_moved.insert(current).second)
                    break;
                NodeState const* up = m_reach_local.find(current);
                if (!up || !up->parent_id)
                    break;
                current = *up->parent_id;
            }
        }
    }

    void build_evict()
    {
        for (Row const& row : m_rows) {
            if (m_input.keep->contains(row.id) || m_changed_local.contains(row.id) || m_moved.contains(row.id))
                continue;
            if (!row.base || !row.local || !same_place(*row.local, *row.base))
                continue;
            if (row.local->kind == NodeKind::File
                && (row.base->kind != NodeKind::File || row.local->content_hash != row.base->content_hash))
                continue;
            m_evict.append(row.id);
        }
    }

    void build_deletion_sets()
    {
        for (Row const& row : m_rows) {
            if (!row.base || m_evict.contains(row.id))
                continue;
            if (row.remote && !row.local) {
                if (m_changed_remote.contains(row.id))
                    continue;
                if (m_input.keep && m_input.selective && !m_input.keep->contains(row.id))
                    continue;
                m_deleted_local.append(row.id);
            } else if (row.local && !row.remote) {
                if (m_changed_local.contains(row.id))
                    m_restore.append(row.id);
                else
                    m_deleted_remote.append(row.id);
            }
        }
    }

    void emit(Row const& row)
    {
        if (m_evict.contains(row.id)) {
            if (!(row.local && m_evict.contains(row.local->parent_id)))
                m_result.emplace_back(ops::Evict { row.id });
            return;
        }
        std::vector<Op> ops = own_ops(row);
        if (m_input.selective)
            ops = selective_tail(row, std::move(ops));
        for (Op& op : ops) {
            if (auto* move = std::get_if<ops::MoveRemote>(&op))
                op = move_remote_rule(std::move(*move));
            m_result.push_back(std::move(op));
        }
    }

    std::vector<Op> own_ops(Row const& row)
    {
        auto const *base = row.base, *local = row.local, *remote = row.remote;
        if (base && local && !remote) {
            if (m_restore.contains(row.id)) {
                if (m_restore.contains(local->parent_id))
                    return {};
                return { ops::RestoreRemote { *local } };
            }
            if (m_deleted_remote.contains(local->parent_id) || m_restore.contains(local->parent_id))
                return {};
            return { ops::DeleteLocal { row.id } };
        }
        if (base && remote && !local) {
            if (m_deleted_local.contains(row.id)) {
                if (m_deleted_local.contains(remote->parent_id))
                    return {};
                return { ops::DeleteRemote { row.id, remote->version } };
            }
            if (in_keep(row.id))
                return remote_only(*remote);
            return { ops::ForgetSynced { row.id } };
        }
        if (remote && !base && !local) {
            if (!in_keep(row.id))
                return {};
            return remote_only(*remote);
        }
        if (local && !base && !remote)
            return local_only(*local);
        return plan_node(m_context, base, local, remote);
    }

    std::vector<Op> remote_only(NodeState const& remote)
    {
        auto twin = twin_of(m_twins_local, remote.parent_id, remote.name);
        if (twin && *twin != remote.id)
            return {};
        return { ops::CreateLocal { remote } };
    }

    std::vector<Op> local_only(NodeState const& local)
    {
        auto twin = twin_of(m_twins_remote, local.parent_id, local.name);
        if (!twin || *twin == local.id)
            return { ops::CreateRemote { local } };
        Uuid const holder = *twin;
        NodeState const& holder_remote = *m_reach_remote.find(holder);
        auto rename = [&]() -> std::vector<Op> {
            return { ops::ConflictRename { local.id, conflict_name(local.name, m_context), holder, ConflictReason::Name } };
        };
        if (m_reach_local.contains(holder) || m_deleted_local.contains(holder))
            return {};
        if (m_input.keep && m_input.selective && !m_input.keep->contains(holder))
            return rename();
        bool both_folders = local.kind == NodeKind::Folder && holder_remote.kind == NodeKind::Folder;
        bool equal_files = local.kind == NodeKind::File && holder_remote.kind == NodeKind::File
            && local.content_hash == holder_remote.content_hash;
        if (both_folders || equal_files)
            return { ops::Adopt { local, holder_remote } };
        return rename();
    }

    std::vector<Op> selective_tail(Row const& row, std::vector<Op> ops)
    {
        bool qualifies = std::any_of(ops.begin(), ops.end(), [&](Op const& op) {
            auto const* move = std::get_if<ops::MoveLocal>(&op);
            return move && move->parent_id && !m_reach_local.contains(*move->parent_id) && m_input.keep
                && !m_input.keep->contains(*move->parent_id);
        });
        if (!qualifies || !row.local || !row.remote)
            return ops;
        if (!m_changed_local.contains(row.id))
            return { ops::Evict { row.id } };
        if (row.local->kind == NodeKind::File)
            return { conflict_copy_op(m_context, *row.local, *row.remote) };
        return drop_move_local_ops(std::move(ops));
    }

    Op move_remote_rule(ops::MoveRemote move)
    {
        auto holder = twin_of(m_twins_remote, move.parent_id, move.name);
        if (!holder || *holder == move.id || m_deleted_local.contains(*holder))
            return move;
        if (NodeState const* holder_local = m_reach_local.find(*holder);
            holder_local && (holder_local->parent_id != move.parent_id || holder_local->name != move.name))
            return move;
        return ops::ConflictRename { move.id, conflict_name(move.name, m_context), *holder, ConflictReason::Name };
    }

    ConflictNameContext const& m_context;
    PlanInput const& m_input;

    ReachMap m_reach_remote;
    ReachMap m_reach_local;
    std::set<Uuid> m_changed_local;
    std::set<Uuid> m_changed_remote;
    TwinMap m_twins_remote;
    TwinMap m_twins_local;
    std::vector<Row> m_rows; // the ids of the pass, each with its three records
    std::set<Uuid> m_moved;
    SortedIds m_evict;
    SortedIds m_deleted_local;
    SortedIds m_deleted_remote;
    SortedIds m_restore;
    std::vector<Op> m_result;
};

}

std::vector<Op> plan(ConflictNameContext const& context, PlanInput const& input)
{
    return Planner(context, input).run();
}

}
