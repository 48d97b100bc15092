/*
 * Serves a namespace's tree of folders and files: single nodes, edits, paged listings, the change
 * feed and the long poll on it. Each call takes m_lock and runs its work inside answer, where a
 * failed TRY becomes the reply. An edit makes its checks inside a transaction, saves the nodes,
 * records a change for each, commits, and calls notify_changed once the lock is free. A client
 * starts from the cursor of list_snapshot, reads on with list_changes, and uses wait_changes to
 * learn when there is more to read. The dev_ calls show or force states of that feed and of the
 * trash.
 */
#include "core/util/time.h"
#include "devservice/readers.h"
#include "devservice/service.h"
#include "devservice/service_util.h"

namespace drive::dev {

namespace {

constexpr int64_t max_page = 1000;

// A missing value and one that does not parse get the same 400, with the parameter's name in
// front, as in "ifVersion must be a decimal integer".
Outcome<int64_t> required_integer(std::optional<std::string> const& text, std::string_view name)
{
    auto value = text ? parse_int64(*text) : std::nullopt;
    if (!value)
        return refuse(problem(400, "bad_request", std::string(name) + " must be a decimal integer"));
    return *value;
}

Reply node_reply(int status, NodeRow const& node) { return json_reply(status, node_json(node)); }

}

// Does not look at trashed_at, so a trashed node is answered like a live one; the listings leave
// such nodes out.
Reply DevService::get_node(Caller const& caller, std::string_view ns_text, std::string_view node_text)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        return node_reply(200, TRY(node_in(ns, node_text)));
    });
}

// The reply is declared outside the inner block so that the lock is already released when
// notify_changed runs. The woken long polls need that lock to go on.
Reply DevService::update_node(Caller const& caller, std::string_view ns, std::string_view node, std::string_view body)
{
    Reply reply;
    {
        std::lock_guard lock(m_lock);
        reply = answer([&] { return update_locked(caller, ns, node, body); });
    }
    // An update that changed nothing also answers 200. The extra wake-up costs little, because
    // wait_changes compares the head again before it answers.
    if (reply.status == 200)
        notify_changed();
    return reply;
}

// Runs with m_lock held by update_node. Renames, moves or does both in one step; a missing "name"
// or "parentId" keeps the present one. All refusals come before the first save, so a refused
// update has written nothing.
Outcome<Reply> DevService::update_locked(Caller const& caller, std::string_view ns_text, std::string_view node_text,
    std::string_view body)
{
    auto ns = TRY(writable_namespace(caller, ns_text));
    auto json = TRY(parse_body(body));
    auto fields = TRY(field(JsonFields::of(json, "node update")));
    auto if_version = TRY(field(fields.int64("ifVersion")));
    auto name = TRY(field(fields.optional_string("name")));
    auto parent_text = TRY(field(fields.optional_string("parentId")));
    std::optional<Uuid> parent_id;
    if (parent_text) {
        auto parsed = parse_id(*parent_text);
        if (!parsed)
            return refuse(problem(400, "bad_request", "parentId is not a UUID"));
        parent_id = *parsed;
    }

    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // change the tree between the checks below and the save.
    auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
    auto node = TRY(node_in(ns, node_text));
    // Only the root has no parent. The check also makes it valid to read *node.parent_id further
    // down.
    if (!node.parent_id)
        return refuse(problem(400, "bad_request", "the drive's root cannot be renamed or moved"));
    if (node.trashed_at)
        return refuse(problem(404, "not_found", "the node is in the trash", node_json(node)));
    // The caller must name the version it last saw. With the node at version 5, an ifVersion of 4
    // gets the 412 along with the present node, so the client can see what it missed.
    if (node.version != if_version)
        return refuse(problem(412, "version_mismatch", "the node has changed", node_json(node)));

    auto new_name = name.value_or(node.name);
    auto new_parent = parent_id.value_or(*node.parent_id);
    if (!valid_node_name(new_name))
        return refuse(problem(400, "invalid_name", "the name is not allowed"));
    // Checked only for a real move. The new parent must be a live folder of the same namespace, so
    // a node cannot be moved into another drive this way.
    if (new_parent != *node.parent_id) {
        auto parent = TRY(load_node(new_parent));
        if (!parent || parent->namespace_id != ns || parent->trashed_at || parent->kind != NodeKind::Folder)
            return refuse(problem(404, "parent_not_found", "the new parent folder does not exist"));
        // Walk up from the new parent: meeting the node means it would move into itself.
        std::optional<Uuid> walk = new_parent;
        // Starts at the new parent itself and ends at the root, which has no parent. Moving A into
        // A/B/C visits C, then B, then A, and is refused there; without this the branch would
        // become a loop cut off from the root.
        while (walk) {
            if (*walk == node.id)
                return refuse(problem(400, "invalid_move", "a folder cannot move into itself"));
            auto up = TRY(load_node(*walk));
            walk = up ? up->parent_id : std::nullopt;
        }
    }
    // Nothing to do, so the version stays and no change is recorded. The version check above still
    // applies to such a request.
    if (new_name == node.name && new_parent == *node.parent_id)
        return node_reply(200, node);
    // Finding the node itself under that name is not a clash. The reply includes the node that
    // holds the name.
    if (auto occupant = TRY(live_child_named(new_parent, new_name)); occupant && occupant->id != node.id)
        return refuse(problem(409, "name_taken", "the folder already holds that name", node_json(*occupant)));

    // The version rises by one even when name and parent both change, and a plain rename is
    // recorded as a "move" too.
    node.name = new_name;
    node.parent_id = new_parent;
    node.version += 1;
    node.updated_at = now_ms();
    // The node and its change record are committed together, so the feed cannot report a move that
    // was not stored, nor miss one that was.
    TRY(save_node(node));
    TRY(record_change(ns, "move", node, caller.device_id));
    TRY(transaction.commit());
    return node_reply(200, node);
}

// Moves a node and everything live below it to the trash. The version check covers only the named
// node: a change further down does not stop the trashing.
Reply DevService::trash_node(Caller const& caller, std::string_view ns_text, std::string_view node_text,
    std::optional<std::string> const& if_version_text)
{
    Reply reply;
    {
        std::lock_guard lock(m_lock);
        reply = answer([&]() -> Outcome<Reply> {
            auto ns = TRY(writable_namespace(caller, ns_text));
            auto if_version = TRY(required_integer(if_version_text, "ifVersion"));
            auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
            auto node = TRY(node_in(ns, node_text));
            if (!node.parent_id)
                return refuse(problem(400, "bad_request", "the drive's root cannot be trashed"));
            if (node.trashed_at)
                return refuse(problem(404, "not_found", "the node is already in the trash", node_json(node)));
            if (node.version != if_version)
                return refuse(problem(412, "version_mismatch", "the node has changed", node_json(node)));
            // Read once, so the whole batch has the same time.
            auto now = now_ms();
            // Everything below goes with it, marked with the node that was trashed, so that a
            // restore brings back exactly what this trash took away.
            for (auto& member : TRY(subtree(node.id))) {
                // A member trashed earlier keeps its own trash_root. If a file was trashed first
                // and its folder later, restoring the folder leaves the file in the trash.
                if (member.trashed_at)
                    continue;
                member.trashed_at = now;
                member.trash_root = node.id;
                member.version += 1;
                member.updated_at = now;
                TRY(save_node(member));
                // Each member gets its own change, so a client can follow the feed without working
                // out what lay below the folder.
                TRY(record_change(ns, "trash", member, caller.device_id));
            }
            TRY(transaction.commit());
            return empty_reply(204);
        });
    }
    if (reply.status == 204)
        notify_changed();
    return reply;
}

// Takes no ifVersion, unlike update and trash: the node is restored whatever its version is.
Reply DevService::restore_node(Caller const& caller, std::string_view ns, std::string_view node)
{
    Reply reply;
    {
        std::lock_guard lock(m_lock);
        reply = answer([&] { return restore_locked(caller, ns, node); });
    }
    // A restore of a live node changes nothing; waking the long polls for it is harmless.
    notify_changed();
    return reply;
}

// Runs with m_lock held by restore_node. A node that is already live is returned as it is, so a
// repeated request gets a 200 and changes nothing.
Outcome<Reply> DevService::restore_locked(Caller const& caller, std::string_view ns_text, std::string_view node_text)
{
    auto ns = TRY(writable_namespace(caller, ns_text));
    auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
    auto node = TRY(node_in(ns, node_text));
    if (!node.trashed_at)
        return node_reply(200, node);
    // This can be the id of a folder higher up. If folder A was trashed with B inside it, B's
    // batch is A, and restoring B alone brings back B and what went from below it at that time.
    auto batch = node.trash_root;
    auto parent = node.parent_id ? TRY(load_node(*node.parent_id)) : std::nullopt;
    // When the old parent is gone or still in the trash, the node goes to the root, whose id is
    // the namespace's own. In the example above, B comes back directly under the root.
    Uuid target = parent && !parent->trashed_at ? parent->id : ns;
    // The name is checked in the folder the node will return to, which may not be the one it was
    // trashed from.
    if (auto occupant = TRY(live_child_named(target, node.name)))
        return refuse(problem(409, "name_taken", "the folder already holds that name", node_json(*occupant)));
    auto now = now_ms();
    NodeRow restored;
    for (auto& member : TRY(subtree(node.id))) {
        bool is_node = member.id == node.id;
        // The named node always comes back. Of the others, those that are live or were trashed in
        // another batch stay as they are.
        if (!is_node && (!member.trashed_at || member.trash_root != batch))
            continue;
        // Only the top node may need a new parent; the members below it keep theirs, which holds
        // the branch together.
        if (is_node)
            member.parent_id = target;
        member.trashed_at.reset();
        member.trash_root.reset();
        member.version += 1;
        member.updated_at = now;
        TRY(save_node(member));
        TRY(record_change(ns, "restore", member, caller.device_id));
        // Copied after the version and parent were set, so the answer shows the node as it was
        // saved.
        if (is_node)
            restored = member;
    }
    TRY(transaction.commit());
    return node_reply(200, restored);
}

// The client chooses the folder's id. That is what lets a repeated request be recognised, since
// the second one has the same id as the first.
Reply DevService::create_folder(Caller const& caller, std::string_view ns_text, std::string_view body)
{
    Reply reply;
    {
        std::lock_guard lock(m_lock);
        reply = answer([&]() -> Outcome<Reply> {
            auto ns = TRY(writable_namespace(caller, ns_text));
            auto json = TRY(parse_body(body));
            auto fields = TRY(field(JsonFields::of(json, "folder")));
            auto id_text = TRY(field(fields.string("id")));
            auto parent_text = TRY(field(fields.string("parentId")));
            auto name = TRY(field(fields.string("name")));
            auto id = parse_id(id_text);
            auto parent_id = parse_id(parent_text);
            if (!id || !parent_id)
                return refuse(problem(400, "bad_request", "id and parentId must be UUIDs"));
            if (!valid_node_name(name))
                return refuse(problem(400, "invalid_name", "the name is not allowed"));
            auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
            // This must come before the name check below, where a repeated request would find its
            // own folder holding the name and get a 409.
            if (auto existing = TRY(load_node(*id))) {
                // A repeated request whose first answer was lost gets the folder it made.
                if (existing->namespace_id == ns && existing->kind == NodeKind::Folder && existing->parent_id == *parent_id
                    && existing->name == name && !existing->trashed_at)
                    return node_reply(200, *existing);
                // The node that has the id is included only if it belongs to this namespace, so
                // the answer does not reveal a node of another one.
                return refuse(problem(409, "conflict", "the id is already in use",
                    existing->namespace_id == ns ? std::optional(node_json(*existing)) : std::nullopt));
            }
            auto parent = TRY(load_node(*parent_id));
            if (!parent || parent->namespace_id != ns || parent->trashed_at || parent->kind != NodeKind::Folder)
                return refuse(problem(404, "parent_not_found", "the parent folder does not exist"));
            if (auto occupant = TRY(live_child_named(*parent_id, name)))
                return refuse(problem(409, "name_taken", "the folder already holds that name", node_json(*occupant)));
            NodeRow folder;
            folder.id = *id;
            folder.namespace_id = ns;
            folder.parent_id = *parent_id;
            folder.kind = NodeKind::Folder;
            folder.name = name;
            // Versions start at 1 and go up by one with each change, so the first update of a new
            // folder has to send an ifVersion of 1.
            folder.version = 1;
            folder.updated_at = now_ms();
            TRY(save_node(folder));
            TRY(record_change(ns, "create", folder, caller.device_id));
            TRY(transaction.commit());
            return node_reply(201, folder);
        });
    }
    // A repeated request answers 200 and has stored nothing, so it wakes nobody.
    if (reply.status == 201)
        notify_changed();
    return reply;
}

// Pages by id and not by position: the token is the last id sent, and the next page starts after
// it. Items added or trashed between two calls therefore do not shift the rest or cause repeats.
Reply DevService::list_children(Caller const& caller, std::string_view ns_text, std::string_view node_text,
    std::optional<std::string> const& limit_text, std::optional<std::string> const& page_token)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        auto page_request = TRY(read_page(limit_text, page_token, max_page, max_page));
        auto limit = page_request.limit;
        auto const& after = page_request.after;
        auto folder = TRY(node_in(ns, node_text));
        if (folder.trashed_at || folder.kind != NodeKind::Folder)
            return refuse(problem(404, "not_found", "no such folder"));
        // Asks for one row more than the page holds, to learn whether another page follows. With a
        // limit of 2 and ids a, b and c, the page holds a and b, the third row only sets more, and
        // the token b makes the next page start at c.
        auto* statement = TRY(m_db.cached(std::string(node_select_sql())
            + "WHERE n.parent_id = ? AND n.trashed_at IS NULL AND n.id > ? ORDER BY n.id LIMIT ?"));
        TRY(statement->bind_all(folder.id.to_string(), after, limit + 1));
        OrderedJson items = OrderedJson::array();
        std::string last;
        bool more = false;
        while (TRY(statement->step())) {
            if (int64_t(items.size()) == limit) {
                more = true;
                break;
            }
            auto node = TRY(read_node_row(*statement));
            last = node.id.to_string();
            items.push_back(node_json(node));
        }
        // The loop may have stopped with a row still waiting, so the cached statement has to be
        // closed by hand.
        statement->reset();
        OrderedJson page = OrderedJson::object();
        page["items"] = std::move(items);
        page["nextPageToken"] = more ? OrderedJson(last) : OrderedJson(nullptr);
        return json_reply(200, page);
    });
}

// Needs m_lock held by the caller. Starts from the folder's children and follows parent_id down to
// any depth: a 10-byte file beside a subfolder with a 5-byte file gives 15. Both halves of the
// query test trashed_at, so the walk does not go into a trashed folder. An empty folder gives 0.
Outcome<int64_t> DevService::bytes_below(Uuid const& folder)
{
    // Trashed items hold no place on a computer that syncs the drive, so they do not count.
    auto* statement = TRY(m_db.cached(
        "WITH RECURSIVE below(id) AS (SELECT id FROM nodes WHERE parent_id = ?1 AND trashed_at IS NULL "
        "UNION ALL SELECT n.id FROM nodes n JOIN below b ON n.parent_id = b.id WHERE n.trashed_at IS NULL) "
        "SELECT COALESCE(SUM(r.size), 0) FROM below b JOIN nodes n ON n.id = b.id JOIN revisions r ON r.id = n.revision_id"));
    TRY(statement->bind_all(folder.to_string()));
    TRY(statement->step());
    auto bytes = TRY(statement->column_int64(0));
    statement->reset();
    return bytes;
}

// Looks only at direct children, which is what list_folders would return for this folder. EXISTS
// always gives one row holding 0 or 1, so the step's result needs no check.
Outcome<bool> DevService::has_folders(Uuid const& folder)
{
    auto* statement = TRY(m_db.cached(
        "SELECT EXISTS(SELECT 1 FROM nodes WHERE parent_id = ? AND kind = 'folder' AND trashed_at IS NULL)"));
    TRY(statement->bind_all(folder.to_string()));
    TRY(statement->step());
    auto found = TRY(statement->column_int64(0)) != 0;
    statement->reset();
    return found;
}

// Lists subfolders only, each with its total size and whether it has subfolders of its own. Every
// entry costs two more queries, one of which walks the whole branch below it.
Reply DevService::list_folders(Caller const& caller, std::string_view ns_text, std::string_view node_text,
    std::optional<std::string> const& limit_text, std::optional<std::string> const& page_token)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        auto page_request = TRY(read_page(limit_text, page_token, max_page, max_page));
        auto limit = page_request.limit;
        auto folder = TRY(node_in(ns, node_text));
        if (folder.trashed_at || folder.kind != NodeKind::Folder)
            return refuse(problem(404, "not_found", "no such folder"));
        auto* statement = TRY(m_db.cached(
            "SELECT id, name FROM nodes WHERE parent_id = ? AND kind = 'folder' AND trashed_at IS NULL AND id > ? "
            "ORDER BY id LIMIT ?"));
        TRY(statement->bind_all(folder.id.to_string(), page_request.after, limit + 1));
        // The rows are collected and the statement is reset before bytes_below and has_folders
        // run, so the listing is not left open while they use the database.
        std::vector<std::pair<std::string, std::string>> rows;
        bool more = false;
        while (TRY(statement->step())) {
            if (int64_t(rows.size()) == limit) {
                more = true;
                break;
            }
            rows.emplace_back(TRY(statement->column_text(0)), TRY(statement->column_text(1)));
        }
        statement->reset();
        OrderedJson folders = OrderedJson::array();
        for (auto const& [id_text, name] : rows) {
            auto id = parse_id(id_text);
            if (!id)
                return refuse(problem(500, "internal", "a stored folder id is not an id"));
            OrderedJson item = OrderedJson::object();
            item["id"] = id_text;
            item["name"] = name;
            item["size"] = TRY(bytes_below(*id));
            item["hasFolders"] = TRY(has_folders(*id));
            folders.push_back(std::move(item));
        }
        OrderedJson page = OrderedJson::object();
        page["folders"] = std::move(folders);
        // Counts everything below the folder, including files directly in it and subfolders on
        // other pages, so it can be more than the sum of the sizes listed here.
        page["size"] = TRY(bytes_below(folder.id));
        // On the last page the token is left out altogether, where list_children and list_snapshot
        // send null.
        if (more)
            page["nextPageToken"] = rows.back().first;
        return json_reply(200, page);
    });
}

// Returns the live nodes of the whole namespace as one flat list in id order. That order knows
// nothing of the tree, so a child can arrive before its parent.
Reply DevService::list_snapshot(Caller const& caller, std::string_view ns_text,
    std::optional<std::string> const& limit_text, std::optional<std::string> const& page_token)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        auto page_request = TRY(read_page(limit_text, page_token, max_page, max_page));
        auto limit = page_request.limit;
        auto const& after = page_request.after;
        auto* statement = TRY(m_db.cached(std::string(node_select_sql())
            + "WHERE n.namespace_id = ? AND n.trashed_at IS NULL AND n.id > ? ORDER BY n.id LIMIT ?"));
        TRY(statement->bind_all(ns.to_string(), after, limit + 1));
        OrderedJson items = OrderedJson::array();
        std::string last;
        bool more = false;
        while (TRY(statement->step())) {
            if (int64_t(items.size()) == limit) {
                more = true;
                break;
            }
            auto node = TRY(read_node_row(*statement));
            last = node.id.to_string();
            items.push_back(node_json(node));
        }
        statement->reset();
        OrderedJson page = OrderedJson::object();
        page["items"] = std::move(items);
        // The lock is free between pages, so the head can grow from one page to the next. If page
        // one says 10 and page two says 11, reading changes from 10 covers an edit made in between
        // to a node already sent.
        page["cursor"] = TRY(head_of(ns));
        page["nextPageToken"] = more ? OrderedJson(last) : OrderedJson(nullptr);
        return json_reply(200, page);
    });
}

// Returns the changes after the cursor, oldest first. It has no page token, since the returned
// cursor is where the next call goes on.
Reply DevService::list_changes(Caller const& caller, std::string_view ns_text, std::optional<std::string> const& cursor_text,
    std::optional<std::string> const& limit_text)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        auto cursor = TRY(required_integer(cursor_text, "cursor"));
        auto limit = TRY(read_page(limit_text, std::nullopt, 500, max_page)).limit;
        auto* bounds = TRY(m_db.cached("SELECT head_seq, min_cursor FROM namespaces WHERE id = ?"));
        TRY(bounds->bind_all(ns.to_string()));
        if (!TRY(bounds->step()))
            return refuse(problem(404, "not_found", "no such namespace"));
        auto head = TRY(bounds->column_int64(0));
        auto oldest = TRY(bounds->column_int64(1));
        bounds->reset();
        // Both ends are valid. With an oldest of 5 and a head of 12, the cursors 5 to 12 pass,
        // while 4 and 13 get the 410. A cursor equal to the head gives an empty page and no error.
        if (cursor < oldest || cursor > head)
            return refuse(problem(410, "cursor_expired", "the cursor is no longer valid; list the snapshot again"));
        auto* statement = TRY(m_db.cached(
            "SELECT seq, op, node, device_id FROM changes WHERE namespace_id = ? AND seq > ? ORDER BY seq LIMIT ?"));
        TRY(statement->bind_all(ns.to_string(), cursor, limit + 1));
        // The stored node text is already the wire record, so the page is put together as text.
        std::string changes = "[";
        int64_t count = 0;
        // Starts at the given cursor, so a page without changes hands the same one back.
        int64_t next_cursor = cursor;
        bool more = false;
        while (TRY(statement->step())) {
            if (count == limit) {
                more = true;
                break;
            }
            auto seq = TRY(statement->column_int64(0));
            auto device = TRY(statement->column_optional_text(3));
            if (count++ > 0)
                changes += ',';
            changes += "{\"seq\":" + std::to_string(seq) + ",\"op\":\"" + TRY(statement->column_text(1))
                + "\",\"node\":" + TRY(statement->column_text(2))
                + ",\"deviceId\":" + (device ? "\"" + *device + "\"" : std::string("null")) + "}";
            // Set only for rows that were written out. The extra row that sets more is not
            // counted, so it becomes the first one of the next page.
            next_cursor = seq;
        }
        statement->reset();
        changes += "]";
        return Reply(200, "{\"changes\":" + changes + ",\"cursor\":" + std::to_string(next_cursor)
                + ",\"hasMore\":" + (more ? "true" : "false") + "}");
    });
}

// Holds the request open until the head differs from the cursor, the time runs out or the service
// stops. It waits 60 seconds when nothing is given and at most 300, so a request for 1000 becomes
// 300. A unique_lock is needed because the wait releases the lock, which lets edits go on
// meanwhile.
Reply DevService::wait_changes(Caller const& caller, std::string_view ns_text, std::optional<std::string> const& cursor_text,
    std::optional<std::string> const& timeout_text)
{
    std::unique_lock lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        auto cursor = TRY(required_integer(cursor_text, "cursor"));
        int64_t timeout = 60;
        if (timeout_text) {
            auto value = parse_int64(*timeout_text);
            if (!value || *value < 0)
                return refuse(problem(400, "bad_request", "timeoutSeconds must be a non-negative integer"));
            timeout = std::min<int64_t>(*value, 300);
        }
        // Fixed once before the loop, so wake-ups do not lengthen the wait. The steady clock is
        // not moved by changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        while (true) {
            // Read again on every pass, because a wake-up may come from an edit in another
            // namespace or for no reason at all.
            auto head = TRY(head_of(ns));
            // The only cursor worth waiting on is the head. Anything else either has changes after
            // it or is one the feed refuses (expired, or never handed out), and its owner should
            // read the feed now to find out which.
            bool changed = cursor != head;
            // A timeout of 0 passes this test on the first round and so only asks for the present
            // state. When the time runs out or the service stops, "changed" is false and the
            // cursor is the one that was sent.
            if (changed || m_stopping || std::chrono::steady_clock::now() >= deadline) {
                OrderedJson reply = OrderedJson::object();
                reply["changed"] = changed;
                reply["cursor"] = head;
                return json_reply(200, reply);
            }
            // Raised just before the wait and lowered just after it, both under the lock, so
            // dev_waiters counts only the polls that are really waiting.
            ++m_waiting[ns];
            m_changed.wait_until(lock, deadline);
            --m_waiting[ns];
        }
    });
}

// Lets a test see that a long poll is waiting before it makes the change that should wake it.
Reply DevService::dev_waiters(std::string_view ns_text)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(namespace_exists(ns_text));
        // Uses find so that asking does not add an entry. A namespace nobody has waited on has
        // none, which reads as 0.
        auto it = m_waiting.find(ns);
        return json_reply(200, OrderedJson { { "waiting", it == m_waiting.end() ? 0 : it->second } });
    });
}

// Makes older cursors fail with the 410 of list_changes. With a head of 12, min_cursor becomes 12
// and the cursor 11 is refused, while 12 still works. The head itself does not move.
Reply DevService::dev_expire_cursors(std::string_view ns_text)
{
    Reply reply;
    {
        std::lock_guard lock(m_lock);
        reply = answer([&]() -> Outcome<Reply> {
            auto ns = TRY(namespace_exists(ns_text));
            // The new limit and the deletion belong together. If the changes went but the old
            // limit stayed, an old cursor would be accepted and answered as if nothing had
            // happened.
            auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
            auto* update = TRY(m_db.cached("UPDATE namespaces SET min_cursor = head_seq WHERE id = ?"));
            TRY(update->bind_all(ns.to_string()));
            TRY(update->run());
            auto* prune = TRY(m_db.cached("DELETE FROM changes WHERE namespace_id = ?"));
            TRY(prune->bind_all(ns.to_string()));
            TRY(prune->run());
            TRY(transaction.commit());
            return empty_reply(204);
        });
    }
    // The head is the same as before, so a poll that is waiting finds no change and goes back to
    // waiting for the rest of its time.
    notify_changed();
    return reply;
}

// Removes for good every trashed node of the namespace, whichever batch it belongs to. After this
// a restore has nothing left to bring back.
Reply DevService::dev_purge_trash(std::string_view ns_text)
{
    Reply reply;
    {
        std::lock_guard lock(m_lock);
        reply = answer([&]() -> Outcome<Reply> {
            auto ns = TRY(namespace_exists(ns_text));
            auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
            // The rows are read in full before any is deleted, because deleting from a table while
            // a query is still stepping through it makes the remaining results unreliable.
            std::vector<NodeRow> trashed;
            auto* statement = TRY(m_db.cached(std::string(node_select_sql())
                + "WHERE n.namespace_id = ? AND n.trashed_at IS NOT NULL ORDER BY n.id"));
            TRY(statement->bind_all(ns.to_string()));
            while (TRY(statement->step()))
                trashed.push_back(TRY(read_node_row(*statement)));
            statement->reset();
            for (auto& node : trashed) {
                // The new version is never saved, as the row is about to go. It exists for the
                // change record, so that the purge counts as newer than the trashing before it.
                node.version += 1;
                node.updated_at = now_ms();
                // No device asked for this, so none is recorded, and the feed shows a deviceId of
                // null.
                TRY(record_change(ns, "purge", node, std::nullopt));
                // Removes the node's row along with its revisions and the conflict entries that
                // have it as their copy. A new table that refers to nodes by id would need its own
                // line here.
                for (auto sql : { "DELETE FROM nodes WHERE id = ?", "DELETE FROM revisions WHERE node_id = ?",
                         "DELETE FROM conflicts WHERE copy_id = ?", "DELETE FROM conflict_origins WHERE copy_id = ?" }) {
                    auto* remove = TRY(m_db.cached(sql));
                    TRY(remove->bind_all(node.id.to_string()));
                    TRY(remove->run());
                }
            }
            TRY(transaction.commit());
            // Counts nodes and not trashings: a trashed folder with two files in it adds three.
            return json_reply(200, OrderedJson { { "purged", trashed.size() } });
        });
    }
    notify_changed();
    return reply;
}

}
