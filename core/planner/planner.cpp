#include "core/planner/planner.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/planner/plan_node.h"
#include "core/planner/reachability.h"
#include "core/model/local_path.h"

namespace drive {

namespace {

// A set filled in ascending order, queried by binary search.
class SortedIds {
public:
    void append(Uuid const& id) { m_ids.push_back(id); }
    std::vector<Uuid>& ids() { return m_ids; }
    bool contains(Uuid const& id) const { return std::binary_search(m_ids.begin(), m_ids.end(), id); }
    bool contains(std::optional<Uuid> const& id) const { return id && contains(*id); }

private:
    std::vector<Uuid> m_ids;
};

// One id of the pass with its three records (each may be null).
struct Row {
    Uuid id;
    NodeState const* base = nullptr;
    NodeState const* local = nullptr;
    NodeState const* remote = nullptr;
    // All three records present and nothing to do: the local copy sits at the synced place with
    // the synced content, and the server's copy is the synced row itself.
    bool quiet = false;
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

// (parent, name) to the node holding that place on one side; where several hold one place, the
// one with the greatest id. An open-addressing table over the rows of the pass: one allocation
// for the whole drive. A slot is eight bytes (part of the place's hash and the row's position),
// and the hashes come from the pass that reads the rows anyway, so building the table touches no
// node: on a drive of a million nodes that was most of its cost.
class TwinMap {
public:
    TwinMap(std::vector<Row> const& rows, std::vector<uint64_t> const& hashes, bool remote_side)
        : m_rows(rows)
        , m_remote_side(remote_side)
    {
        size_t count = 0;
        for (Row const& row : rows)
            count += side_of(row) != nullptr;
        size_t capacity = 16;
        while (capacity < count * 2)
            capacity *= 2;
        m_slots.resize(capacity);
        // Ascending ids: a later node replaces an earlier one with the same key.
        for (size_t index = 0; index < rows.size(); ++index) {
            NodeState const* node = side_of(rows[index]);
            if (!node)
                continue;
            uint64_t hash = hashes[index];
            auto tag = static_cast<uint32_t>(hash >> 32);
            auto position = static_cast<uint32_t>(index + 1);
            for (size_t i = hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
                Slot& slot = m_slots[i];
                if (slot.position == 0 || (slot.tag == tag && same_key(node_at(slot), node->parent_id, node->name))) {
                    slot = Slot { tag, position };
                    break;
                }
            }
        }
    }

    std::optional<Uuid> find(std::optional<Uuid> const& parent_id, std::string_view name) const
    {
        uint64_t hash = place_hash(parent_id, name);
        auto tag = static_cast<uint32_t>(hash >> 32);
        for (size_t i = hash & (m_slots.size() - 1);; i = (i + 1) & (m_slots.size() - 1)) {
            Slot const& slot = m_slots[i];
            if (slot.position == 0)
                return std::nullopt;
            if (slot.tag == tag && same_key(node_at(slot), parent_id, name))
                return node_at(slot).id;
        }
    }

    static uint64_t place_hash(std::optional<Uuid> const& parent_id, std::string_view name)
    {
        uint64_t seed = parent_id ? UuidHash {}(*parent_id) : 0x9e3779b97f4a7c15ull;
        uint64_t mixed = seed ^ (std::hash<std::string_view> {}(name) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
        // Spread the bits: the table takes the low ones.
        mixed ^= mixed >> 33;
        mixed *= 0xff51afd7ed558ccdull;
        mixed ^= mixed >> 33;
        return mixed;
    }

private:
    struct Slot {
        uint32_t tag = 0;      // the hash's high half
        uint32_t position = 0; // 1 + the row's index; 0 for an empty slot
    };

    NodeState const* side_of(Row const& row) const { return m_remote_side ? row.remote : row.local; }
    NodeState const& node_at(Slot const& slot) const { return *side_of(m_rows[slot.position - 1]); }

    static bool same_key(NodeState const& node, std::optional<Uuid> const& parent_id, std::string_view name)
    {
        return node.parent_id == parent_id && node.name == name;
    }

    std::vector<Row> const& m_rows;
    bool m_remote_side;
    std::vector<Slot> m_slots;
};

std::optional<Uuid> twin_of(TwinMap const& twins, std::optional<Uuid> const& parent_id, std::string_view name)
{
    return twins.find(parent_id, name);
}

bool same_place(NodeState const& a, NodeState const& b)
{
    return a.parent_id == b.parent_id && a.name == b.name;
}

// A place in a tree: a parent and a name.
struct Place {
    std::optional<Uuid> parent_id;
    std::string_view name;
};

Place place_of(NodeState const& node)
{
    return Place { node.parent_id, node.name };
}

// Longest chain of moves followed when looking for a cycle of nodes waiting for each other.
constexpr size_t max_move_chain = 64;

class Planner {
public:
    Planner(ConflictNameContext const& context, PlanInput const& input)
        : m_context(context)
        , m_input(input)
    {
    }

    void run(PlanSink const& take)
    {
        build_indexes();
        if (m_input.keep) {
            build_moved();
            build_evict();
        }
        build_deletion_sets();
        build_reidentified_folders();
        // Only a node to restore can yield a restore, and only a restore drops deletions from
        // the plan; without one every op goes out as it is made, and the plan is never held
        // whole (on a first sync it is one op per file).
        if (m_restore.ids().empty())
            m_take = &take;
        for (Row const& row : m_rows)
            emit(row);
        if (m_take)
            return;
        // The server restores a node into the folder it was trashed from, which this pass cannot
        // see: a deletion planned beside a restore could take the restored node along. The
        // deletions wait for the next pass, which sees where the restored nodes landed.
        if (std::any_of(m_result.begin(), m_result.end(), [](Op const& op) { return std::holds_alternative<ops::RestoreRemote>(op); }))
            std::erase_if(m_result, [](Op const& op) { return std::holds_alternative<ops::DeleteRemote>(op); });
        for (Op& op : m_result)
            take(std::move(op));
        m_result = {};
    }

private:
    void build_indexes()
    {
        auto reach_remote = reachable_ids(m_input.root_id, m_input.remote, &m_unknown_remote.ids());
        m_reach_remote = without_ignored_names(std::move(reach_remote), m_input.root_id);
        m_reach_local = reachable_ids(m_input.root_id, m_input.local);
        m_rows = build_rows(m_input.root_id, m_input.synced, m_reach_remote, m_reach_local);
        // content_changed_ancestors of both sides, taken from the rows: one pass over the
        // synced tree instead of three on a drive of a million nodes. Every set below holds
        // each of its nodes with the node's ancestors, so the order the nodes come in does not
        // change the sets: the passes that only read the rows share one walk over them.
        m_place_hash_local.resize(m_rows.size());
        m_place_hash_remote.resize(m_rows.size());
        for (size_t index = 0; index < m_rows.size(); ++index) {
            Row& row = m_rows[index];
            // The twin tables are built from these when first needed: the nodes are read here
            // anyway.
            if (row.local)
                m_place_hash_local[index] = TwinMap::place_hash(row.local->parent_id, row.local->name);
            if (row.remote)
                m_place_hash_remote[index] = TwinMap::place_hash(row.remote->parent_id, row.remote->name);
            row.quiet = row.base && row.local && row.remote && *row.remote == *row.base && same_place(*row.local, *row.base)
                && row.local->kind == row.base->kind && row.local->content_hash == row.base->content_hash;
            add_changed(row);
            add_moved_in_ancestors(row);
            add_held_local(row);
        }
        build_held_remote();
    }

    void add_with_ancestors(ReachMap const& reach, Uuid current, std::set<Uuid>& set) const
    {
        while (current != m_input.root_id) {
            if (!set.insert(current).second)
                break;
            NodeState const* up = reach.find(current);
            if (!up || !up->parent_id)
                break;
            current = *up->parent_id;
        }
    }

    // The same sets as content_changed_ancestors over each side.
    void add_changed(Row const& row)
    {
        auto changed = [](NodeState const* node, NodeState const* base) {
            return !base
                || (node->kind == NodeKind::File && (base->kind != NodeKind::File || base->content_hash != node->content_hash));
        };
        if (row.local && changed(row.local, row.base))
            add_with_ancestors(m_reach_local, row.id, m_changed_local);
        if (row.remote && changed(row.remote, row.base))
            add_with_ancestors(m_reach_remote, row.id, m_changed_remote);
    }

    // A node moved into a folder on one side makes that folder (and its ancestors) changed on
    // that side: deleting the folder on the other side would otherwise take the moved node with
    // it, although neither side deleted it.
    void add_moved_in_ancestors(Row const& row)
    {
        if (!row.base)
            return;
        if (row.local && row.base->parent_id != row.local->parent_id && row.local->parent_id)
            add_with_ancestors(m_reach_local, *row.local->parent_id, m_changed_local);
        if (row.remote && row.base->parent_id != row.remote->parent_id && row.remote->parent_id)
            add_with_ancestors(m_reach_remote, *row.remote->parent_id, m_changed_remote);
    }

    // Server folders that still hold a node which lives elsewhere on disk. When that node
    // leaves them on the server by its own local move, deleting such a folder on the server
    // would take the node along although this device only moved it away: the deletion waits
    // until the node has moved out there too. When the server's place of the node wins (the
    // server moved it, or there is no synced row), the node stays in that folder, so the
    // folder counts as changed on the server and comes back here instead of being deleted.
    void build_held_remote()
    {
        for (Row const& row : m_rows) {
            if (!row.local)
                continue;
            // A node about to be restored on the server returns to its old folder there; when
            // it was moved away here, that folder must not be deleted before it moved on.
            if (!row.remote && row.base && row.base->parent_id && row.base->parent_id != row.local->parent_id
                && m_changed_local.contains(row.id))
                hold_remote_chain(*row.base->parent_id, m_held_remote);
            // The whole remote tree: a node hidden on the server under an ignored name is still
            // taken along by the deletion of a folder above it.
            NodeState const* remote = row.remote;
            if (!remote) {
                auto hidden = m_input.remote.find(row.id);
                if (hidden == m_input.remote.end())
                    continue;
                remote = &hidden->second;
            }
            if (remote->parent_id == row.local->parent_id || !remote->parent_id)
                continue;
            bool server_place_wins = row.remote && (!row.base || !same_place(*remote, *row.base));
            hold_remote_chain(*remote->parent_id, server_place_wins ? m_changed_remote : m_held_remote);
        }
    }

    // Folders here that still hold a node the server moved out of them, where the server's
    // place wins: deleting such a folder here (it was deleted on the server) would take the
    // node along before it moved out. The deletion waits until it has.
    void add_held_local(Row const& row)
    {
        if (!row.local || !row.remote || !row.local->parent_id || row.local->parent_id == row.remote->parent_id)
            return;
        if (row.base && same_place(*row.remote, *row.base))
            return; // the local place wins: the node moves on the server instead
        add_with_ancestors(m_reach_local, *row.local->parent_id, m_held_local);
    }

    // `folder` and its ancestors in the whole remote tree, into `marks`.
    void hold_remote_chain(Uuid current, std::set<Uuid>& marks) const
    {
        for (size_t step = 0; current != m_input.root_id && step <= 4096; ++step) {
            if (!marks.insert(current).second)
                break;
            auto up = m_input.remote.find(current);
            if (up == m_input.remote.end() || !up->second.parent_id)
                break;
            current = *up->second.parent_id;
        }
    }

    Row const* row_of(Uuid const& id) const
    {
        auto it = std::lower_bound(m_rows.begin(), m_rows.end(), id, [](Row const& row, Uuid const& key) { return row.id < key; });
        return it != m_rows.end() && it->id == id ? &*it : nullptr;
    }

    // Where `id` goes on the server by its own MoveRemote (its local move, the server's copy
    // unmoved), if it has one.
    std::optional<Place> planned_move_remote(Uuid const& id) const
    {
        Row const* row = row_of(id);
        if (!row || !row->base || !row->local || !row->remote)
            return std::nullopt;
        if (!same_place(*row->remote, *row->base) || same_place(*row->local, *row->base))
            return std::nullopt;
        if (remote_under(row->local->parent_id, id))
            return std::nullopt;
        return place_of(*row->local);
    }

    // Where `id` goes on disk by its own MoveLocal (the server's place wins), if it has one.
    std::optional<Place> planned_move_local(Uuid const& id) const
    {
        Row const* row = row_of(id);
        if (!row || !row->local || !row->remote || same_place(*row->local, *row->remote))
            return std::nullopt;
        if (row->base && same_place(*row->remote, *row->base) && !remote_under(row->local->parent_id, id))
            return std::nullopt;
        return place_of(*row->remote);
    }

    // When `folder` lies under `id` on disk, the node on the local way up from `folder` to `id`
    // whose own move takes `folder` out of `id`'s subtree (the nearest one to `folder` with a
    // planned move on disk), else the node just below `id`: `id` waits for it.
    std::optional<Uuid> local_child_towards(Uuid const& id, std::optional<Uuid> folder) const
    {
        std::optional<Uuid> below;
        std::optional<Uuid> mover;
        for (size_t step = 0; folder && step <= 4096; ++step) {
            if (*folder == id)
                return mover ? mover : below ? below : folder;
            NodeState const* node = m_reach_local.find(*folder);
            if (!node)
                return std::nullopt;
            if (!mover && planned_move_local(*folder))
                mover = folder;
            below = folder;
            folder = node->parent_id;
        }
        return std::nullopt;
    }

    // The node a planned move of `current` to `target` waits for on one side, if any: the
    // holder of the target place; the holder of the place of the topmost target folder still
    // missing on that side (its creation waits for that place); or, on disk, the node that must
    // first leave `current`'s own subtree when the target lies inside it. `for_place` tells
    // whether the node is waited for because of the place it holds.
    std::optional<Uuid> waited_node(Uuid const& current, Place target, bool remote_side, bool& for_place) const
    {
        ReachMap const& here = remote_side ? m_reach_remote : m_reach_local;
        ReachMap const& there = remote_side ? m_reach_local : m_reach_remote;
        TwinMap const& twins = remote_side ? twins_remote() : twins_local();
        for_place = true;
        if (!remote_side) {
            if (auto child = local_child_towards(current, target.parent_id); child && *child != current) {
                for_place = false;
                return child;
            }
        }
        if (target.parent_id && *target.parent_id != m_input.root_id && !here.contains(*target.parent_id)) {
            std::optional<Uuid> folder = target.parent_id;
            for (size_t step = 0; folder && step <= 4096; ++step) {
                NodeState const* missing = there.find(*folder);
                if (!missing || !missing->parent_id)
                    return std::nullopt;
                if (*missing->parent_id == m_input.root_id || here.contains(*missing->parent_id)) {
                    auto holder = twin_of(twins, missing->parent_id, missing->name);
                    if (!holder || *holder == missing->id)
                        return std::nullopt;
                    return holder;
                }
                folder = missing->parent_id;
            }
            return std::nullopt;
        }
        auto holder = twin_of(twins, target.parent_id, target.name);
        if (!holder || *holder == current)
            return std::nullopt;
        return holder;
    }

    // True when the planned moves on one side wait on each other in a circle through `id`
    // (names swapped or rotated, a folder moved into the subtree of a node that holds its
    // place, ...) and `id` is the least of the nodes whose place is waited for: it steps aside
    // first, under a free name in its present place, and every other move can follow.
    bool breaks_move_cycle(Uuid const& id, Place target, bool remote_side) const
    {
        std::optional<Uuid> least_holder;
        Uuid current = id;
        for (size_t step = 0; step < max_move_chain; ++step) {
            bool for_place = true;
            auto waited = waited_node(current, target, remote_side, for_place);
            if (!waited)
                return false;
            if (for_place)
                least_holder = least_holder ? std::min(*least_holder, *waited) : *waited;
            if (*waited == id)
                return least_holder == id;
            auto next = remote_side ? planned_move_remote(*waited) : planned_move_local(*waited);
            if (!next)
                return false;
            current = *waited;
            target = *next;
        }
        return false;
    }

    // A free name beside `node` for a move that only makes room; none when it is taken too.
    std::optional<std::string> step_aside_name(NodeState const& node, TwinMap const& twins) const
    {
        std::string name = conflict_name(node.name, m_context);
        if (twin_of(twins, node.parent_id, name))
            return std::nullopt;
        return name;
    }

    // Server nodes at or under a name the scanner never records (desktop metadata, lock files,
    // our own temporary downloads) stay out of sync like their local counterparts: they are
    // never created here, and their absence here is no deletion.
    static ReachMap without_ignored_names(ReachMap reach, Uuid const& root_id)
    {
        bool any = std::any_of(reach.begin(), reach.end(), [](auto const& entry) { return is_ignored_name(entry.second->name); });
        if (!any)
            return reach;
        std::unordered_map<Uuid, bool> hidden;
        std::vector<Uuid> chain;
        ReachMap kept;
        for (auto const& [id, node] : reach) {
            chain.clear();
            bool outcome = false;
            NodeState const* current = node;
            while (current) {
                if (auto known = hidden.find(current->id); known != hidden.end()) {
                    outcome = known->second;
                    break;
                }
                chain.push_back(current->id);
                if (is_ignored_name(current->name)) {
                    outcome = true;
                    break;
                }
                if (!current->parent_id || *current->parent_id == root_id || chain.size() > 4097)
                    break;
                current = reach.find(*current->parent_id);
            }
            for (auto const& walked : chain)
                hidden.emplace(walked, outcome);
            if (!outcome)
                kept.append(id, node);
        }
        return kept;
    }

    TwinMap const& twins_remote() const
    {
        if (!m_twins_remote)
            m_twins_remote.emplace(m_rows, m_place_hash_remote, true);
        return *m_twins_remote;
    }

    TwinMap const& twins_local() const
    {
        if (!m_twins_local)
            m_twins_local.emplace(m_rows, m_place_hash_local, false);
        return *m_twins_local;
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
                if (m_unknown_remote.contains(row.id))
                    continue;
                if (m_changed_local.contains(row.id))
                    m_restore.append(row.id);
                else
                    m_deleted_remote.append(row.id);
            }
        }
    }

    // Folders kept here as new nodes because the server holds them out of sync's sight (see
    // own_ops): their contents wait for the next pass, when the scan has seen the folder under
    // its new identity; ops planned against the old one would find no path for them.
    void build_reidentified_folders()
    {
        for (Row const& row : m_rows) {
            if (row.base && row.local && !row.remote && row.local->kind == NodeKind::Folder && m_restore.contains(row.id)
                && !m_restore.contains(row.local->parent_id) && m_input.remote.contains(row.id))
                m_reidentified.push_back(row.id);
        }
    }

    bool inside_reidentified_folder(Row const& row) const
    {
        if (m_reidentified.empty() || !row.local)
            return false;
        std::optional<Uuid> current = row.local->parent_id;
        for (size_t step = 0; current && step <= 4096; ++step) {
            if (std::binary_search(m_reidentified.begin(), m_reidentified.end(), *current))
                return true;
            NodeState const* up = m_reach_local.find(*current);
            if (!up)
                return false;
            current = up->parent_id;
        }
        return false;
    }

    void emit(Row const& row)
    {
        // plan_node has nothing for such a row; only an eviction can still apply.
        if (row.quiet && !m_evict.contains(row.id))
            return;
        if (inside_reidentified_folder(row))
            return;
        if (m_evict.contains(row.id)) {
            if (!(row.local && m_evict.contains(row.local->parent_id)))
                add(ops::Evict { row.id });
            return;
        }
        std::vector<Op> ops = own_ops(row);
        if (m_input.selective)
            ops = selective_tail(row, std::move(ops));
        std::erase_if(ops, [&](Op const& op) { return places_under_hidden_server_folder(op); });
        for (Op& op : ops) {
            if (auto* move = std::get_if<ops::MoveRemote>(&op))
                op = move_remote_rule(std::move(*move));
            if (auto* move = std::get_if<ops::MoveLocal>(&op))
                op = move_local_rule(std::move(*move));
            add(std::move(op));
        }
    }

    void add(Op op)
    {
        if (m_take)
            (*m_take)(std::move(op));
        else
            m_result.push_back(std::move(op));
    }

    // An op that would put a node on the server into a folder the server holds out of sync's
    // sight (under an ignored name, or cut off from the root), or may hold so once restored: the
    // node would vanish from the remote tree and then read as deleted there. It waits until the
    // folder here has become a node of its own.
    bool places_under_hidden_server_folder(Op const& op) const
    {
        std::optional<Uuid> parent;
        if (auto const* create = std::get_if<ops::CreateRemote>(&op))
            parent = create->node.parent_id;
        else if (auto const* move = std::get_if<ops::MoveRemote>(&op))
            parent = move->parent_id;
        else
            return false;
        if (!parent || *parent == m_input.root_id)
            return false;
        // A folder restored in this pass lands where the server trashed it from, under the name
        // it had then, perhaps out of sync's sight: what is placed into it waits for the next
        // pass, which sees where it landed (and keeps the folder here as a new node if hidden).
        if (m_restore.contains(*parent))
            return true;
        return !m_reach_remote.contains(*parent) && m_input.remote.contains(*parent);
    }

    std::vector<Op> own_ops(Row const& row)
    {
        auto const *base = row.base, *local = row.local, *remote = row.remote;
        // The server still lists the node, but its tree does not lead there from the root (a
        // parent missing, or parents in a circle): where it is, is unknown, not deleted. The
        // copy here stays as it is until the server's tree reaches it again or removes it.
        if (base && local && !remote && m_unknown_remote.contains(row.id))
            return {};
        if (base && local && !remote) {
            if (m_restore.contains(row.id)) {
                if (m_restore.contains(local->parent_id))
                    return {};
                // The server still holds the node, out of sync's sight: a restore would change
                // nothing, so the local item is kept as a new node beside it.
                if (auto hidden = m_input.remote.find(row.id); hidden != m_input.remote.end())
                    return { conflict_copy_op(m_context, *local, hidden->second) };
                return { ops::RestoreRemote { *local } };
            }
            if (m_deleted_remote.contains(local->parent_id) || m_restore.contains(local->parent_id))
                return {};
            if (m_held_local.contains(row.id)) {
                // Waiting for a node to move out; when a server node that is not here yet wants
                // this place (perhaps the folder that node moves into), step aside meanwhile.
                // A node moving here by its own move takes a free name itself.
                auto other = twin_of(twins_remote(), local->parent_id, local->name);
                if (other && *other != row.id && !planned_move_local(*other)) {
                    if (auto name = step_aside_name(*local, twins_local()))
                        return { ops::MoveLocal { row.id, local->parent_id, *name } };
                }
                return {};
            }
            return { ops::DeleteLocal { row.id } };
        }
        if (base && remote && !local) {
            if (m_deleted_local.contains(row.id)) {
                if (m_deleted_local.contains(remote->parent_id) || m_held_remote.contains(row.id))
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
        auto twin = twin_of(twins_local(), remote.parent_id, remote.name);
        if (twin && *twin != remote.id)
            return {};
        return { ops::CreateLocal { remote } };
    }

    std::vector<Op> local_only(NodeState const& local)
    {
        auto twin = twin_of(twins_remote(), local.parent_id, local.name);
        if (!twin || *twin == local.id)
            return { ops::CreateRemote { local } };
        Uuid const holder = *twin;
        NodeState const& holder_remote = *m_reach_remote.find(holder);
        auto rename = [&]() -> std::vector<Op> {
            return { ops::ConflictRename { local.id, conflict_name(local.name, m_context), holder, ConflictReason::Name } };
        };
        if (m_deleted_local.contains(holder))
            return {};
        if (m_reach_local.contains(holder)) {
            // The holder leaves that place on the server by its own local move: wait for it.
            // Otherwise it is coming to this place on disk, and this node must step aside.
            if (planned_move_remote(holder))
                return {};
            return rename();
        }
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

    // True when `folder` lies at or under `id` in the whole remote tree (hidden parts included:
    // the server refuses such a move all the same).
    bool remote_under(std::optional<Uuid> folder, Uuid const& id) const
    {
        for (size_t step = 0; folder && step <= 4096; ++step) {
            if (*folder == id)
                return true;
            auto node = m_input.remote.find(*folder);
            if (node == m_input.remote.end())
                return false;
            folder = node->second.parent_id;
        }
        return false;
    }

    Op move_remote_rule(ops::MoveRemote move)
    {
        // The server moved the target folder under this node while this node moved into it
        // here: the server refuses the move for good. The server's place wins, as for any two
        // moves of one node.
        NodeState const* remote = m_reach_remote.find(move.id);
        if (remote_under(move.parent_id, move.id))
            return ops::MoveLocal { move.id, remote->parent_id, remote->name };
        auto holder = twin_of(twins_remote(), move.parent_id, move.name);
        if (holder && *holder != move.id && m_deleted_local.contains(*holder) && m_held_remote.contains(*holder)) {
            // The holder is to be deleted on the server, but only once the nodes moved out of it
            // here have left it there (perhaps this very node): this node moves to its new
            // folder under a free name first, and takes its name after the deletion.
            std::string name = conflict_name(move.name, m_context);
            if (!twin_of(twins_remote(), move.parent_id, name))
                return ops::MoveRemote { move.id, move.parent_id, name, move.if_version };
            return move;
        }
        if (holder && *holder != move.id && !m_deleted_local.contains(*holder) && !planned_move_remote(*holder)) {
            // The holder stays there on the server: this node steps aside here instead.
            return ops::ConflictRename { move.id, conflict_name(move.name, m_context), *holder, ConflictReason::Name };
        }
        if (breaks_move_cycle(move.id, Place { move.parent_id, move.name }, true)) {
            if (auto name = step_aside_name(*remote, twins_remote()))
                return ops::MoveRemote { move.id, remote->parent_id, *name, move.if_version };
        }
        return move;
    }

    Op move_local_rule(ops::MoveLocal move)
    {
        auto holder = twin_of(twins_local(), move.parent_id, move.name);
        if (holder && *holder != move.id && m_deleted_remote.contains(*holder) && m_held_local.contains(*holder)) {
            // The holder is to be deleted here, but only once the nodes the server moved out of
            // it have left it here (perhaps this very node): this node moves to its new folder
            // under a free name first, and takes its name after the deletion.
            std::string name = conflict_name(move.name, m_context);
            if (!twin_of(twins_local(), move.parent_id, name))
                return ops::MoveLocal { move.id, move.parent_id, name };
            return move;
        }
        if (breaks_move_cycle(move.id, Place { move.parent_id, move.name }, false)) {
            NodeState const* local = m_reach_local.find(move.id);
            if (auto name = step_aside_name(*local, twins_local()))
                return ops::MoveLocal { move.id, local->parent_id, *name };
        }
        return move;
    }

    ConflictNameContext const& m_context;
    PlanInput const& m_input;

    ReachMap m_reach_remote;
    ReachMap m_reach_local;
    std::set<Uuid> m_changed_local;
    std::set<Uuid> m_changed_remote;
    std::set<Uuid> m_held_remote; // server folders whose deletion waits for a move out
    std::set<Uuid> m_held_local;  // folders here whose deletion waits for a move out
    // Built on first use: a drive in sync never needs them.
    mutable std::optional<TwinMap> m_twins_remote;
    mutable std::optional<TwinMap> m_twins_local;
    std::vector<Row> m_rows; // the ids of the pass, each with its three records
    // By row: TwinMap::place_hash of the row's local and remote record (0 where absent).
    std::vector<uint64_t> m_place_hash_local;
    std::vector<uint64_t> m_place_hash_remote;
    std::set<Uuid> m_moved;
    SortedIds m_evict;
    SortedIds m_deleted_local;
    SortedIds m_deleted_remote;
    SortedIds m_restore;
    SortedIds m_unknown_remote; // listed by the server but not reachable from the root there
    std::vector<Uuid> m_reidentified; // ascending
    PlanSink const* m_take = nullptr; // set when ops go out as they are made
    std::vector<Op> m_result;         // otherwise they are gathered here first
};

}

void plan_each(ConflictNameContext const& context, PlanInput const& input, PlanSink const& take)
{
    Planner(context, input).run(take);
}

std::vector<Op> plan(ConflictNameContext const& context, PlanInput const& input)
{
    std::vector<Op> result;
    plan_each(context, input, [&](Op op) { result.push_back(std::move(op)); });
    return result;
}

}
