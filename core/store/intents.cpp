/*
 * Turns each user decision into writes on the store's tables and works out which folders end up
 * excluded. apply_intent picks a handler by the type held in the variant; each handler runs one
 * cached statement, except the one for SetExcluded, which goes through set_excluded.
 * apply_folder_selection and exclude_all first read the present pins, build a list of exclusions
 * and hand it to set_excluded as well. That list has to be complete, because set_excluded deletes
 * every exclusion it is not given.
 */
#include "core/store/intents.h"

#include <set>
#include <string>

#include "core/store/row_codec.h"
#include "core/store/store.h"

namespace drive {

namespace {

// Merges lambdas into one callable from which std::visit picks the overload for the held type. A
// variant alternative that no lambda accepts does not compile.
template<typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

std::string folders_json(std::vector<std::string> const& folders)
{
    // Made an array up front so that an empty list is written as [], since import_row accepts
    // nothing but an array.
    OrderedJson json = OrderedJson::array();
    for (auto const& folder : folders)
        json.push_back(folder);
    return write_json(json);
}

}

Result<void> Store::apply_intent(StoreIntent const& intent, int64_t now)
{
    auto run_with_node = [&](std::string_view sql, Uuid const& node_id) -> Result<void> {
        auto* statement = TRY(m_database.cached(sql));
        TRY(rows::bind_uuid(*statement, 1, node_id));
        return statement->run();
    };
    // The SQL passed in must use ?1 for the node and ?2 for the time; run_with_node is for
    // statements that have ?1 only.
    auto run_with_node_and_now = [&](std::string_view sql, Uuid const& node_id) -> Result<void> {
        auto* statement = TRY(m_database.cached(sql));
        TRY(rows::bind_uuid(*statement, 1, node_id));
        TRY(statement->bind(2, now));
        return statement->run();
    };
    return std::visit(
        Overloaded {
            [&](intents::PinNode const& pin) -> Result<void> {
                // Both texts leave created_at out of the update, so an existing pin keeps its
                // first time. Only the Pinned text also writes kind: a Cached request at 20 on a
                // pin made Pinned at 10 leaves it pinned, with created_at 10 and used_at 20.
                auto* statement = TRY(m_database.cached(pin.kind == PinKind::Pinned
                        ? "INSERT INTO pins (node_id, kind, created_at, used_at) VALUES (?1, ?2, ?3, ?3)"
                          " ON CONFLICT (node_id) DO UPDATE SET used_at = excluded.used_at, kind = 'pinned'"
                        : "INSERT INTO pins (node_id, kind, created_at, used_at) VALUES (?1, ?2, ?3, ?3)"
                          " ON CONFLICT (node_id) DO UPDATE SET used_at = excluded.used_at"));
                TRY(rows::bind_uuid(*statement, 1, pin.node_id));
                TRY(statement->bind(2, pin_kind_text(pin.kind)));
                TRY(statement->bind(3, now));
                return statement->run();
            },
            [&](intents::UnpinNode const& unpin) {
                return run_with_node("DELETE FROM pins WHERE node_id = ?1 AND kind = 'pinned'", unpin.node_id);
            },
            [&](intents::UnpinAll const&) -> Result<void> {
                return TRY(m_database.cached("DELETE FROM pins WHERE kind = 'pinned'"))->run();
            },
            [&](intents::TouchPin const& touch) {
                // For a node without a pin the UPDATE matches no row and still succeeds, so a
                // touch never creates a pin.
                return run_with_node_and_now("UPDATE pins SET used_at = ?2 WHERE node_id = ?1", touch.node_id);
            },
            [&](intents::AddImport const& add) -> Result<void> {
                auto const& import = add.import;
                // Unlike the other inserts this one has no ON CONFLICT clause, so a repeated id
                // comes back as an error instead of being ignored.
                auto* statement = TRY(m_database.cached(
                    "INSERT INTO imports (id, parent_id, name, source, created_at, folders, keep, replaces)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
                TRY(rows::bind_uuid(*statement, 1, import.id));
                TRY(rows::bind_uuid(*statement, 2, import.parent_id));
                TRY(statement->bind(3, std::string_view(import.name)));
                TRY(statement->bind(4, std::string_view(import.source)));
                TRY(statement->bind(5, import.created_at));
                TRY(statement->bind(6, std::string_view(folders_json(import.folders))));
                TRY(statement->bind(7, int64_t(import.keep ? 1 : 0)));
                TRY(statement->bind(8, int64_t(import.replaces ? 1 : 0)));
                return statement->run();
            },
            [&](intents::DiscardNode const& discard) {
                return run_with_node_and_now(
                    "INSERT INTO discards (node_id, created_at) VALUES (?1, ?2) ON CONFLICT DO NOTHING", discard.node_id);
            },
            [&](intents::HoldNode const& hold) {
                return run_with_node_and_now(
                    "INSERT INTO held_nodes (node_id, created_at) VALUES (?1, ?2) ON CONFLICT DO NOTHING", hold.node_id);
            },
            [&](intents::ReleaseNode const& release) {
                return run_with_node("DELETE FROM held_nodes WHERE node_id = ?1", release.node_id);
            },
            [&](intents::SetExcluded const& set) { return set_excluded(set.ids, now); },
        },
        intent);
}

// Writes just the difference between the wanted and the stored exclusions, so one present on both
// sides keeps its row and times. An empty span removes every exclusion.
Result<void> Store::set_excluded(std::span<Uuid const> ids, int64_t now)
{
    // Holds the ids in their stored text form, so they compare directly with node_id from the
    // table, and an id given twice counts once.
    std::set<std::string> wanted;
    for (auto const& id : ids)
        wanted.insert(std::string(rows::UuidText(id).view()));

    // IMMEDIATE: in a deferred transaction a commit of another handle between this read and
    // the first write would make SQLite refuse the write at once, failing the user's change.
    auto transaction = TRY(sql::Transaction::begin(m_database, sql::TransactionKind::Immediate));
    std::vector<std::string> current;
    {
        // The rows are collected first and the guard's scope ends before the deletes, so pins is
        // not changed while this SELECT is still walking it.
        auto* select = TRY(m_database.cached("SELECT node_id FROM pins WHERE kind = 'excluded'"));
        rows::ResetGuard guard(select);
        while (TRY(select->step()))
            current.push_back(TRY(select->column_text(0)));
    }
    std::set<std::string> kept;
    for (auto const& text : current) {
        if (wanted.contains(text)) {
            kept.insert(text);
            continue;
        }
        // Needs no test of kind: the row was read as excluded in this same transaction, and no
        // other connection can write until it ends.
        auto* remove = TRY(m_database.cached("DELETE FROM pins WHERE node_id = ?1"));
        TRY(remove->bind(1, std::string_view(text)));
        TRY(remove->run());
    }
    for (auto const& text : wanted) {
        if (kept.contains(text))
            continue;
        // A node without a pin gets both times from now. A pin with used_at 50 that is turned at
        // 100 ends with created_at 100 and used_at 50.
        auto* insert = TRY(m_database.cached(
            "INSERT INTO pins (node_id, kind, created_at, used_at) VALUES (?1, 'excluded', ?2, ?2)"
            " ON CONFLICT (node_id) DO UPDATE SET kind = 'excluded', created_at = excluded.created_at"));
        TRY(insert->bind(1, std::string_view(text)));
        TRY(insert->bind(2, now));
        TRY(insert->run());
    }
    return transaction.commit();
}

// Reduces the chosen folders to those with no chosen folder above them, stores them as the
// exclusions and returns the same list: in id order, with an already excluded root last.
Result<std::vector<Uuid>> Store::apply_folder_selection(std::span<Uuid const> chosen, int64_t now)
{
    // A walk longer than any real tree is a parent cycle in damaged data; it is cut off.
    constexpr size_t max_examined = 4096;
    auto remote = TRY(load_tree(Tree::Remote));
    Uuid const root = m_identity.namespace_id;

    std::set<Uuid> candidates;
    for (auto const& id : chosen) {
        if (id == root)
            continue;
        auto node = remote.find(id);
        // Drops only ids known to be files; an id the remote tree lacks stays a candidate.
        if (node != remote.end() && node->second.kind == NodeKind::File)
            continue;
        candidates.insert(id);
    }

    auto has_candidate_ancestor = [&](Uuid const& id) {
        auto node = remote.find(id);
        if (node == remote.end() || !node->second.parent_id)
            return false;
        // Starts at the parent, because the id itself is a candidate and would match at once. The
        // root, which is never a candidate, ends the walk, and so does a gap in the tree.
        Uuid ancestor = *node->second.parent_id;
        for (size_t examined = 0; ancestor != root && examined < max_examined; ++examined) {
            if (candidates.contains(ancestor))
                return true;
            auto next = remote.find(ancestor);
            if (next == remote.end() || !next->second.parent_id)
                return false;
            ancestor = *next->second.parent_id;
        }
        return false;
    };

    std::vector<Uuid> topmost;
    for (auto const& id : candidates) {
        if (!has_candidate_ancestor(id))
            topmost.push_back(id);
    }
    auto pins = TRY(load_pins());
    auto root_pin = pins.find(root);
    // The root is skipped above even when chosen, so its exclusion is carried over here; otherwise
    // set_excluded would delete it.
    if (root_pin != pins.end() && root_pin->second.kind == PinKind::Excluded)
        topmost.push_back(root);
    TRY(set_excluded(topmost, now));
    return topmost;
}

// Passes the existing exclusions along so that they survive with their times. The root may then be
// listed twice, which the set in set_excluded absorbs.
Result<void> Store::exclude_all(int64_t now)
{
    auto pins = TRY(load_pins());
    std::vector<Uuid> excluded;
    for (auto const& [id, pin] : pins) {
        if (pin.kind == PinKind::Excluded)
            excluded.push_back(id);
    }
    excluded.push_back(m_identity.namespace_id);
    return set_excluded(excluded, now);
}

}
