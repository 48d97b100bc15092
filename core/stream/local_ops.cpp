#include "core/stream/local_ops.h"

#include <algorithm>
#include <ranges>
#include <sqlite3.h>
#include <unordered_set>

#include "core/model/local_path.h"
#include "core/store/row_codec.h"
#include "core/stream/name_key.h"
#include "core/stream/write_claim.h"
#include "core/util/time.h"

namespace drive {

namespace {

constexpr char subtree_sql[] = "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT items.id FROM items JOIN sub ON items.parent_id = sub.id)\n";
// A parent chain is never longer than this; a longer walk is a cycle.
constexpr int max_parent_steps = 4096;

CoreError invalid_name() { return CoreError::invalid_value("invalid name"); }

Result<void> require_writable(StreamStore const& store)
{
    if (!store.writable.load())
        return fail(CoreError::http(HttpError { 403, "forbidden", {}, {} }));
    return {};
}

Result<sql::Transaction> begin(StreamDbLock const& db)
{
    return sql::Transaction::begin(*db, sql::TransactionKind::Immediate);
}

// The drive root, or a live folder.
Result<void> require_live_folder(sql::Database& db, StreamStore const& store, Uuid id)
{
    if (id == store.root_id())
        return {};
    auto item = TRY(get_item(db, id));
    if (!item || item->removed || item->kind != NodeKind::Folder)
        return fail(CoreError::not_found(id.to_string()));
    return {};
}

Result<std::optional<Uuid>> parent_of(sql::Database& db, Uuid id)
{
    auto* statement = TRY(db.cached("SELECT parent_id FROM items WHERE id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    if (!TRY(statement->step()) || sqlite3_column_type(statement->handle(), 0) != SQLITE_TEXT)
        return std::optional<Uuid>();
    auto parent = rows::uuid_column(*statement, 0);
    return parent ? std::optional<Uuid>(*parent) : std::nullopt;
}

// Refuses a move of `id` below itself. The walk is bounded: merged local and remote moves can
// leave a parent cycle, which an unbounded walk would follow forever under the lock.
Result<void> refuse_move_into_itself(sql::Database& db, Uuid id, Uuid new_parent)
{
    std::optional<Uuid> current = new_parent;
    for (int step = 0; current; ++step) {
        if (*current == id || step >= max_parent_steps)
            return fail(CoreError::invalid_value("a folder cannot move into itself"));
        current = TRY(parent_of(db, *current));
    }
    return {};
}

// A write that makes the node on the service: a createFolder, or the upload of a file that never
// reached it.
bool creates_node(int64_t version, QueuedWrite const& write)
{
    if (std::holds_alternative<writes::CreateFolder>(write.payload))
        return true;
    auto const* upload = std::get_if<writes::Upload>(&write.payload);
    return upload && version == 0 && !upload->base;
}

// A rename or move merges into the node's last queued createFolder or update, unless the service
// may hold that one's change already (write_claim.h: the worker is carrying it out, or its
// answer never came): it is then queued behind it. Writes queued behind such a write stay
// behind it, so it is the last of them that carries the newest name: they run in order.
Result<void> merge_rename(StreamDbLock const& db, StreamStore const& store, StreamItem const& item, UpdateRequest const& request,
    std::vector<QueuedWrite> const& queued, int64_t now)
{
    QueuedWrite const* last = nullptr;
    for (auto const& write : queued) {
        if (std::holds_alternative<writes::CreateFolder>(write.payload) || std::holds_alternative<writes::Update>(write.payload))
            last = &write;
    }
    if (last && !TRY(may_have_happened(db, *last))) {
        if (auto const* create = std::get_if<writes::CreateFolder>(&last->payload)) {
            writes::CreateFolder merged = *create;
            merged.parent = request.parent ? *request.parent : item.parent_id.value_or(store.root_id());
            merged.name = request.name ? *request.name : item.name;
            return set_write_payload(*db, last->id, merged);
        }
        // from_name and from_parent keep the service's state the renames started from.
        writes::Update merged = std::get<writes::Update>(last->payload);
        if (request.name)
            merged.name = *request.name;
        if (request.parent)
            merged.parent = *request.parent;
        return set_write_payload(*db, last->id, merged);
    }
    // Behind a claimed write the mirror's name and place are what the service holds once it
    // lands; its answer settles them (rebase_on_answer).
    writes::Update update { request.name, request.parent, item.name, item.parent_id };
    TRY(enqueue_write(*db, item.id, update, now));
    return {};
}

Result<StreamEntry> entry_after_commit(StreamStore& store, Uuid id)
{
    auto entry = TRY(entry_for(store, id));
    if (!entry)
        return fail(CoreError::not_found(id.to_string()));
    return std::move(*entry);
}

// A node of a subtree being deleted, with what decides its fate.
struct SubtreeNode {
    Uuid id;
    std::optional<Uuid> parent_id;
    std::optional<Uuid> revision_id;
    int64_t version = 0;
    std::vector<QueuedWrite> writes;
    bool local_only = false;
    // Its create is on its way to the service, or its answer never came: the service may hold
    // the node (or will, once it lands).
    bool being_created = false;
    // A move of it is queued but not sent: the service holds it elsewhere.
    bool moving = false;
    // Deleted before: what was decided for it then stands.
    bool removed = false;
};

// The revision a trash of the node starts from. With uploads queued, the newest one's base: the
// revision the service holds, or will hold once the upload ahead of it lands (the mirror holds
// the queued upload's id, which the service never had); with the newest on its way or perhaps
// committed already, the revision it commits, which is its id (should it surely not happen,
// folding puts its base back). Else the mirror's revision.
Result<std::optional<Uuid>> trash_base(StreamDbLock const& db, std::optional<Uuid> revision, std::vector<QueuedWrite> const& queued)
{
    for (auto const& write : std::views::reverse(queued)) {
        if (auto const* upload = std::get_if<writes::Upload>(&write.payload))
            return TRY(may_have_happened(db, write)) ? std::optional<Uuid>(write.id) : upload->base;
    }
    return revision;
}

Result<std::vector<SubtreeNode>> read_subtree(StreamDbLock const& lock, Uuid id)
{
    auto& db = *lock;
    auto* statement = TRY(db.cached(std::string(subtree_sql)
        + "SELECT sub.id, items.parent_id, items.revision_id, items.version, items.removed FROM sub LEFT JOIN items ON items.id = sub.id"));
    std::vector<SubtreeNode> nodes;
    {
        rows::ResetGuard guard(statement);
        TRY(rows::bind_uuid(*statement, 1, id));
        while (TRY(statement->step())) {
            if (sqlite3_column_type(statement->handle(), 0) != SQLITE_TEXT)
                continue;
            auto node_id = rows::uuid_column(*statement, 0);
            if (!node_id)
                continue;
            SubtreeNode node;
            node.id = *node_id;
            if (sqlite3_column_type(statement->handle(), 1) == SQLITE_TEXT) {
                if (auto parent = rows::uuid_column(*statement, 1))
                    node.parent_id = *parent;
            }
            if (sqlite3_column_type(statement->handle(), 2) == SQLITE_TEXT) {
                if (auto revision = rows::uuid_column(*statement, 2))
                    node.revision_id = *revision;
            }
            if (sqlite3_column_type(statement->handle(), 3) == SQLITE_INTEGER)
                node.version = sqlite3_column_int64(statement->handle(), 3);
            node.removed = sqlite3_column_type(statement->handle(), 4) == SQLITE_INTEGER && sqlite3_column_int64(statement->handle(), 4) != 0;
            nodes.push_back(std::move(node));
        }
    }
    for (auto& node : nodes) {
        node.writes = TRY(writes_of_node(db, node.id));
        // Created here and not yet on the service: a queued createFolder, or a version 0 file
        // whose upload has no base; unless that create is on its way or its answer never came.
        for (auto const& write : node.writes) {
            bool claimed = is_claimed(lock, write);
            if (creates_node(node.version, write)) {
                bool sent = TRY(may_have_happened(lock, write));
                node.being_created = node.being_created || sent;
                node.local_only = node.local_only || !sent;
            }
            if (auto const* update = std::get_if<writes::Update>(&write.payload); update && update->parent && !claimed)
                node.moving = true;
        }
        if (node.being_created)
            node.local_only = false;
    }
    return nodes;
}

Result<void> unpin(sql::Database& db, Uuid id)
{
    auto* statement = TRY(db.cached("DELETE FROM pins WHERE node_id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    return statement->run();
}

}

std::filesystem::path staged_path(StreamStore const& store, Uuid write_id) { return staged_path(store.stage(), write_id); }

Result<uint64_t> stage_contents(IncomingContents& contents, StreamStore const& store, Uuid write_id)
{
    return contents.place(staged_path(store, write_id));
}

Result<StreamEntry> create_item(StreamStore& store, CreateRequest const& request)
{
    TRY(require_writable(store));
    if (!is_valid_name(request.name))
        return fail(invalid_name());
    auto id = new_id();
    int64_t now = now_ms();
    // Taken before the lock: a copy across file systems may take long.
    std::optional<IncomingContents> incoming;
    if (request.kind == NodeKind::File && request.contents)
        incoming.emplace(TRY(IncomingContents::take(store.stage(), *request.contents)));
    {
        auto db = store.lock_stream_db();
        auto transaction = TRY(begin(db));
        TRY(require_live_folder(*db, store, request.parent));
        StreamItem item;
        item.id = id;
        item.parent_id = request.parent;
        item.name = request.name;
        item.kind = request.kind;
        item.modified_ms = now;
        if (request.kind == NodeKind::Folder) {
            TRY(enqueue_write(*db, id, writes::CreateFolder { request.parent, request.name }, now));
        } else {
            if (!incoming)
                return fail(CoreError::invalid_value("a file needs contents"));
            auto write_id = TRY(enqueue_write(*db, id, writes::Upload {}, now));
            auto size = TRY(stage_contents(*incoming, store, write_id));
            TRY(set_write_payload(*db, write_id, writes::Upload { std::nullopt, size, std::nullopt, std::nullopt }));
            item.size = int64_t(size);
            item.revision_id = write_id;
        }
        TRY(upsert_item(*db, item, TRY(next_change(*db))));
        TRY(transaction.commit());
    }
    // Outside the lock: unlinking a large copied source takes a while.
    if (incoming)
        incoming->keep();
    notify_worker(store);
    return entry_after_commit(store, id);
}

Result<StreamEntry> update_item(StreamStore& store, Uuid id, UpdateRequest const& request)
{
    TRY(require_writable(store));
    if (id == store.root_id())
        return fail(CoreError::invalid_value("the drive root cannot change"));
    if (request.name && !is_valid_name(*request.name))
        return fail(invalid_name());
    int64_t now = now_ms();
    std::optional<IncomingContents> incoming;
    if (request.contents)
        incoming.emplace(TRY(IncomingContents::take(store.stage(), *request.contents)));
    StagedRemovals replaced;
    {
        auto db = store.lock_stream_db();
        auto transaction = TRY(begin(db));
        auto item = TRY(get_item(*db, id));
        if (!item || item->removed)
            return fail(CoreError::not_found(id.to_string()));
        if (request.parent) {
            TRY(require_live_folder(*db, store, *request.parent));
            TRY(refuse_move_into_itself(*db, id, *request.parent));
        }
        auto queued = TRY(writes_of_node(*db, id));
        bool renames = (request.name && *request.name != item->name) || (request.parent && request.parent != item->parent_id);
        if (renames)
            TRY(merge_rename(db, store, *item, request, queued, now));

        StreamItem updated = *item;
        if (request.name)
            updated.name = *request.name;
        if (request.parent)
            updated.parent_id = *request.parent;
        if (incoming) {
            if (item->kind == NodeKind::Folder)
                return fail(CoreError::invalid_value("folders have no contents"));
            std::optional<Uuid> base;
            // The newest upload is replaced, unless the service may hold its content already.
            QueuedWrite const* earlier = nullptr;
            QueuedWrite const* sending = nullptr;
            for (auto const& write : queued) {
                if (!std::holds_alternative<writes::Upload>(write.payload))
                    continue;
                if (TRY(may_have_happened(db, write))) {
                    sending = &write;
                    earlier = nullptr;
                } else {
                    earlier = &write;
                }
            }
            if (earlier) {
                // The earlier upload never ran: the new contents replace it, from its base.
                base = std::get<writes::Upload>(earlier->payload).base;
                replaced.add(staged_path(store, earlier->id));
                TRY(delete_write(*db, earlier->id));
                // The new upload, queued last, now makes the file under the mirror's name and
                // place: renames queued before it would run on a node the service does not know.
                if (creates_node(item->version, *earlier)) {
                    for (auto const& write : queued) {
                        if (std::holds_alternative<writes::Update>(write.payload) && !is_claimed(db, write))
                            TRY(delete_write(*db, write.id));
                    }
                }
            } else if (sending) {
                // Behind the upload on its way, whose id is the revision it commits. Should it
                // surely not happen, the new contents replace it (fold_into_claimed).
                base = sending->id;
            } else if (item->version >= 1) {
                base = request.base_revision ? request.base_revision : item->revision_id;
            }
            auto write_id = TRY(enqueue_write(*db, id, writes::Upload { base, 0, std::nullopt, std::nullopt }, now));
            auto size = TRY(stage_contents(*incoming, store, write_id));
            TRY(set_write_payload(*db, write_id, writes::Upload { base, size, std::nullopt, std::nullopt }));
            updated.size = int64_t(size);
            updated.revision_id = write_id;
            updated.content_hash.reset();
            updated.modified_ms = now;
        }
        TRY(upsert_item(*db, updated, TRY(next_change(*db))));
        TRY(transaction.commit());
    }
    if (incoming)
        incoming->keep();
    replaced.run();
    notify_worker(store);
    return entry_after_commit(store, id);
}

Result<void> delete_item(StreamStore& store, Uuid id)
{
    TRY(require_writable(store));
    if (id == store.root_id())
        return fail(CoreError::invalid_value("the drive root cannot be deleted"));
    int64_t now = now_ms();
    StagedRemovals dropped;
    {
        auto db = store.lock_stream_db();
        auto transaction = TRY(begin(db));
        auto item = TRY(get_item(*db, id));
        if (!item || item->removed)
            return {};
        auto subtree = TRY(read_subtree(db, id));
        // Nodes the service does not hold (yet) under their place here.
        std::unordered_set<Uuid> not_there;
        for (auto const& node : subtree) {
            if (node.local_only || node.being_created)
                not_there.insert(node.id);
        }
        auto root = std::ranges::find_if(subtree, [&](SubtreeNode const& node) { return node.id == id; });
        bool local_only = root != subtree.end() && root->local_only;
        auto root_base = TRY(trash_base(db, item->revision_id, root != subtree.end() ? root->writes : std::vector<QueuedWrite>()));
        for (auto const& node : subtree) {
            // A node deleted before keeps its trash: it may have left the folder here while the
            // service still holds it elsewhere (its move was never sent).
            if (node.removed)
                continue;
            for (auto const& write : node.writes) {
                // The write on its way stays: its answer is recorded by deleting it, and the
                // trash queued behind it follows once it lands.
                if (is_claimed(db, write))
                    continue;
                if (std::holds_alternative<writes::Upload>(write.payload))
                    dropped.add(staged_path(store, write.id));
                TRY(delete_write(*db, write.id));
            }
        }
        int64_t change = TRY(next_change(*db));
        for (auto const& node : subtree) {
            TRY(mark_item_removed(*db, node.id, change));
            TRY(unpin(*db, node.id));
        }
        if (!local_only)
            TRY(enqueue_write(*db, id, writes::Trash { root_base }, now));
        // A server item is not removed with the folder when the service holds it elsewhere: it
        // was moved into a folder that never reached the service (or is only on its way), or its
        // move here was never sent. Its queued move is gone, so it is trashed on its own.
        for (auto const& node : subtree) {
            if (node.id == id || (node.version < 1 && !node.being_created) || node.removed)
                continue;
            if ((node.parent_id && not_there.contains(*node.parent_id)) || node.moving)
                TRY(enqueue_write(*db, node.id, writes::Trash { TRY(trash_base(db, node.revision_id, node.writes)) }, now));
        }
        TRY(transaction.commit());
    }
    dropped.run();
    notify_worker(store);
    return {};
}

Result<void> set_pinned(StreamStore& store, Uuid id, bool pinned)
{
    auto db = store.lock_stream_db();
    auto transaction = TRY(begin(db));
    if (pinned) {
        auto* insert = TRY(db->cached("INSERT OR IGNORE INTO pins VALUES (?1, ?2)"));
        rows::ResetGuard guard(insert);
        TRY(rows::bind_uuid(*insert, 1, id));
        TRY(insert->bind(2, now_ms()));
        TRY(insert->run());
    } else {
        TRY(unpin(*db, id));
    }
    int64_t change = TRY(next_change(*db));
    auto* stamp = TRY(db->cached(std::string(subtree_sql)
        + "UPDATE items SET change = ?2 WHERE id IN (SELECT id FROM sub) AND removed = 0"));
    {
        rows::ResetGuard guard(stamp);
        TRY(rows::bind_uuid(*stamp, 1, id));
        TRY(stamp->bind(2, change));
        TRY(stamp->run());
    }
    return transaction.commit();
}

Result<void> evict_item(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    auto* statement = TRY(db->cached("DELETE FROM materialized WHERE node_id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    return statement->run();
}

Result<void> set_item_name(StreamStore& store, Uuid id, std::string_view name)
{
    if (!is_valid_name(name))
        return fail(invalid_name());
    auto db = store.lock_stream_db();
    int64_t change = TRY(next_change(*db));
    auto* statement = TRY(db->cached("UPDATE items SET name = ?2, name_key = ?3, change = ?4 WHERE id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    TRY(statement->bind(2, name));
    TRY(statement->bind(3, std::string_view(name_key(name))));
    TRY(statement->bind(4, change));
    return statement->run();
}

Result<void> set_write_payload(StreamStore& store, Uuid write_id, Write const& write)
{
    auto db = store.lock_stream_db();
    return set_write_payload(*db, write_id, write);
}

Result<bool> has_writes(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    return !TRY(writes_of_node(*db, id)).empty();
}

WriteRetry waiting_for_folder(int64_t now) { return WriteRetry { now + 1000, "waiting for the folder", std::nullopt }; }

CoreError upload_incomplete() { return CoreError::remote("upload did not complete"); }

}
