// Conflicted copies: the list the client shows, its three resolutions, and the development control
// that makes one without two devices racing.

#include "core/util/time.h"
#include "devservice/service.h"
#include "devservice/service_util.h"

namespace drive::dev {

// One row of the conflicts table with where the copy came from, when known.
struct ConflictRow {
    // The copy's node id doubles as the conflict's own id: resolve_conflict looks the row up by it
    // and forget_conflict_locked deletes by it.
    Uuid copy_id;
    Uuid original_id;
    std::string reason;
    int64_t created_at = 0;
    // Empty when the left join finds no origin row, or when the conflict was made by
    // dev_create_conflict without a deviceId. The same holds for user_id.
    std::optional<std::string> device_id;
    std::optional<std::string> user_id;
};

namespace {

// The left join keeps a conflict whose origin was not recorded; an inner join would hide it. The
// text ends in a space because callers append their own JOIN or WHERE, and its column order is the
// one read_conflict_row relies on.
constexpr std::string_view conflict_select
    = "SELECT c.copy_id, c.original_id, c.reason, c.created_at, o.device_id, o.user_id FROM conflicts c "
      "LEFT JOIN conflict_origins o ON o.copy_id = c.copy_id ";

// Reads the current row by position, so it may only follow a step that returned a row, and its
// indexes 0 to 5 must change together with conflict_select. An id that does not parse fails the
// whole call; the row is not skipped.
Result<ConflictRow> read_conflict_row(sql::Statement& statement)
{
    ConflictRow row;
    row.copy_id = TRY(parse_id(TRY(statement.column_text_view(0))));
    row.original_id = TRY(parse_id(TRY(statement.column_text_view(1))));
    row.reason = TRY(statement.column_text(2));
    row.created_at = TRY(statement.column_int64(3));
    row.device_id = TRY(statement.column_optional_text(4));
    row.user_id = TRY(statement.column_optional_text(5));
    return row;
}

// The mark goes before the last extension, so the copy keeps its file type: "report.pdf" becomes
// "report (conflicted copy).pdf" and "a.tar.gz" becomes "a.tar (conflicted copy).gz". With no dot,
// or with the last dot in first place as in ".env", the mark goes at the end.
std::string copy_name_of(std::string const& name)
{
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + " (conflicted copy)";
    return name.substr(0, dot) + " (conflicted copy)" + name.substr(dot);
}

}

// Runs a query with one parameter and returns the first column of its first row, or nothing when
// no row matches. The caller holds m_lock, since the cached statement is shared.
Result<std::optional<std::string>> DevService::text_of_locked(std::string_view sql, std::string const& key)
{
    auto* statement = TRY(m_db.cached(sql));
    TRY(statement->bind_all(key));
    std::optional<std::string> text;
    if (TRY(statement->step()))
        text = TRY(statement->column_text(0));
    // The text is already copied out, so the statement can be rewound; left on its row, it would
    // keep a read open in SQLite.
    statement->reset();
    return text;
}

// Device, user and both nodes are looked up one by one, and whatever is not found becomes null, so
// one vanished party does not fail the whole list. A failed query still does.
Result<OrderedJson> DevService::conflict_json_locked(ConflictRow const& row)
{
    OrderedJson item = OrderedJson::object();
    item["id"] = row.copy_id.to_string();
    // The sync core pairs copies with originals by these two ids.
    item["originalId"] = row.original_id.to_string();
    item["reason"] = row.reason;
    auto device_name = row.device_id ? TRY(text_of_locked("SELECT name FROM devices WHERE id = ?", *row.device_id)) : std::nullopt;
    item["device"] = device_name ? OrderedJson { { "name", *device_name }, { "platform", nullptr } } : OrderedJson(nullptr);
    // The account's display name wins over the plain user name. The left join keeps users who have
    // no account.
    auto display_name
        = row.user_id ? TRY(text_of_locked(
              "SELECT COALESCE(a.display_name, u.name) FROM users u LEFT JOIN accounts a ON a.user_id = u.id WHERE u.id = ?",
              *row.user_id)) : std::nullopt;
    item["createdBy"] = display_name ? OrderedJson { { "displayName", *display_name } } : OrderedJson(nullptr);
    item["createdAt"] = format_timestamp(row.created_at);
    auto original = TRY(load_node(row.original_id));
    // A trashed original is shown as null, which matches resolve_conflict: in that state it
    // accepts keep_both alone.
    item["original"] = original && !original->trashed_at ? node_json(*original) : OrderedJson(nullptr);
    auto copy = TRY(load_node(row.copy_id));
    item["copy"] = copy ? node_json(*copy) : OrderedJson(nullptr);
    return item;
}

Reply DevService::list_conflicts(Caller const& caller, std::string_view ns_text)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        // The inner join on nodes leaves out conflicts whose copy is in the trash or gone, though
        // their rows stay in the table. Sorting by copy_id as well gives a stable order to
        // conflicts made in the same millisecond.
        auto* statement = TRY(m_db.cached(std::string(conflict_select)
            + "JOIN nodes n ON n.id = c.copy_id WHERE c.namespace_id = ? AND n.trashed_at IS NULL "
              "ORDER BY c.created_at, c.copy_id"));
        TRY(statement->bind_all(ns.to_string()));
        // The rows are gathered and the statement reset first, because conflict_json_locked runs
        // further queries for each row.
        std::vector<ConflictRow> rows;
        while (TRY(statement->step()))
            rows.push_back(TRY(read_conflict_row(*statement)));
        statement->reset();
        OrderedJson items = OrderedJson::array();
        for (auto const& row : rows)
            items.push_back(TRY(conflict_json_locked(row)));
        return json_reply(200, OrderedJson { { "items", std::move(items) } });
    });
}

// Saves the nodes one at a time, so the caller must hold m_lock and have a transaction open;
// otherwise a failure half way would leave the subtree partly trashed.
Result<void> DevService::trash_subtree_locked(Uuid const& ns, NodeRow const& root, std::optional<Uuid> const& device)
{
    auto now = now_ms();
    for (auto& member : TRY(subtree(root.id))) {
        // A member trashed earlier keeps its own time and trash_root, so it still belongs to the
        // trashing that put it there.
        if (member.trashed_at)
            continue;
        member.trashed_at = now;
        // The shared root id ties together the nodes that went to the trash in this call.
        member.trash_root = root.id;
        member.version += 1;
        member.updated_at = now;
        TRY(save_node(member));
        TRY(record_change(ns, "trash", member, device));
    }
    return {};
}

// Drops the record of the conflict and leaves the copy's node alone. A DELETE that matches nothing
// succeeds, so a conflict without an origin row needs no special case.
Result<void> DevService::forget_conflict_locked(Uuid const& copy_id)
{
    for (auto sql : { "DELETE FROM conflicts WHERE copy_id = ?", "DELETE FROM conflict_origins WHERE copy_id = ?" }) {
        auto* remove = TRY(m_db.cached(sql));
        TRY(remove->bind_all(copy_id.to_string()));
        TRY(remove->run());
    }
    return {};
}

// The copy's content becomes a new revision of the original, so the original keeps its id, its
// place and its history; a revision id is never shared between two nodes.
Result<void> DevService::copy_content_locked(
    Uuid const& ns, NodeRow const& from, NodeRow& to, std::string_view op, std::optional<Uuid> const& device)
{
    // Needs from.revision_id to be set; both callers check that before they call.
    auto* read = TRY(m_db.cached("SELECT size, content_hash, mime_type, blocks FROM revisions WHERE id = ?"));
    TRY(read->bind_all(from.revision_id->to_string()));
    if (!TRY(read->step()))
        return std::unexpected(CoreError::invalid_value("the revision " + from.revision_id->to_string() + " is missing"));
    auto size = TRY(read->column_int64(0));
    auto content_hash = TRY(read->column_text(1));
    auto mime_type = TRY(read->column_text(2));
    auto blocks = TRY(read->column_text(3));
    read->reset();
    // The new revision lists the same blocks as the old one, so no block bytes are read or stored
    // again.
    auto revision_id = new_id();
    auto now = now_ms();
    auto* insert = TRY(m_db.cached(
        "INSERT INTO revisions(id, namespace_id, node_id, size, content_hash, mime_type, blocks, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
    TRY(insert->bind_all(revision_id.to_string(), ns.to_string(), to.id.to_string(), size, content_hash, mime_type, blocks, now));
    TRY(insert->run());
    // The caller's `to` is changed in place. A node built with version 0 is therefore saved as
    // version 1, and dev_create_conflict reads the new updated_at afterwards.
    to.revision_id = revision_id;
    to.version += 1;
    to.updated_at = now;
    TRY(save_node(to));
    // Read back so that the change record describes the node as the database now holds it.
    auto stored = TRY(load_node(to.id));
    TRY(record_change(ns, op, *stored, device));
    return {};
}

// keep_both just drops the conflict record, keep_theirs also trashes the copy, and keep_mine first
// writes the copy's content into the original and then trashes the copy. The commit is reached
// only when each step has succeeded.
Reply DevService::resolve_conflict(Caller const& caller, std::string_view ns_text, std::string_view conflict_text, std::string_view body)
{
    // Declared outside the block so that the lock is released before notify_changed runs.
    Reply reply;
    {
        std::lock_guard lock(m_lock);
        reply = answer([&]() -> Outcome<Reply> {
            auto ns = TRY(writable_namespace(caller, ns_text));
            auto json = TRY(parse_body(body));
            auto fields = TRY(field(JsonFields::of(json, "resolution")));
            auto choice = TRY(field(fields.string("choice")));
            if (choice != "keep_both" && choice != "keep_theirs" && choice != "keep_mine")
                return refuse(problem(400, "bad_request", "choice must be keep_both, keep_theirs or keep_mine"));
            auto conflict_id = parse_id(conflict_text);
            if (!conflict_id)
                return refuse(problem(404, "not_found", "no such conflict"));
            // An immediate transaction takes SQLite's write lock at once, so no other connection
            // can change the rows between the checks and the writes.
            auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
            // Matching the namespace too makes a conflict of another drive look the same as an
            // unknown one.
            auto* statement = TRY(m_db.cached(std::string(conflict_select) + "WHERE c.copy_id = ? AND c.namespace_id = ?"));
            TRY(statement->bind_all(conflict_id->to_string(), ns.to_string()));
            std::optional<ConflictRow> row;
            if (TRY(statement->step()))
                row = TRY(read_conflict_row(*statement));
            statement->reset();
            if (!row)
                return refuse(problem(404, "not_found", "no such conflict"));
            auto copy = TRY(load_node(row->copy_id));
            if (!copy || copy->trashed_at)
                return refuse(problem(404, "not_found", "the conflicted copy is no longer in the drive"));
            auto original = TRY(load_node(row->original_id));
            bool original_live = original && !original->trashed_at;
            // keep_both does not touch the original, so a conflict can still be dismissed after
            // its original is gone.
            if (choice != "keep_both" && !original_live)
                return refuse(problem(409, "conflict", "the original is no longer in the drive"));
            if (choice == "keep_mine") {
                // copy_content_locked dereferences the copy's revision id, and a folder has no
                // content to replace.
                if (!copy->revision_id || original->kind != NodeKind::File)
                    return refuse(problem(409, "conflict", "only a file's content can replace a file"));
                TRY(copy_content_locked(ns, *copy, *original, "update", caller.device_id));
            }
            if (choice != "keep_both")
                TRY(trash_subtree_locked(ns, *copy, caller.device_id));
            TRY(forget_conflict_locked(row->copy_id));
            TRY(transaction.commit());
            return json_reply(200, OrderedJson { { "id", row->copy_id.to_string() }, { "choice", choice } });
        });
    }
    // The status is 200 only after the commit, so a refused or failed call notifies nobody.
    if (reply.status == 200)
        notify_changed();
    return reply;
}

// Leaves the same records as a commit that carries conflictOf: a file with its own revision, a
// conflicts row and an origin row. The copy lands in the original's folder with the original's
// content.
Reply DevService::dev_create_conflict(std::string_view ns_text, std::string_view body)
{
    Reply reply;
    {
        std::lock_guard lock(m_lock);
        reply = answer([&]() -> Outcome<Reply> {
            auto ns = TRY(namespace_exists(ns_text));
            auto json = TRY(parse_body(body));
            auto fields = TRY(field(JsonFields::of(json, "conflict")));
            auto original_text = TRY(field(fields.string("originalId")));
            auto reason = TRY(field(fields.optional_string("reason"))).value_or("edit");
            if (reason != "edit" && reason != "name")
                return refuse(problem(400, "bad_request", "reason must be edit or name"));
            auto device_text = TRY(field(fields.optional_string("deviceId")));
            auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
            auto original = TRY(node_in(ns, original_text));
            // The parent is needed because the copy becomes its sibling, and the revision because
            // its content is copied.
            if (original.kind != NodeKind::File || !original.revision_id || original.trashed_at || !original.parent_id)
                return refuse(problem(400, "bad_request", "the original must be a live file"));
            // The default name is not made unique: a second conflict on "notes.txt" gets 409
            // name_taken while the first "notes (conflicted copy).txt" is still there, unless the
            // body gives a name.
            auto name = TRY(field(fields.optional_string("name"))).value_or(copy_name_of(original.name));
            if (!valid_node_name(name))
                return refuse(problem(400, "invalid_name", "the name is not allowed"));
            if (auto occupant = TRY(live_child_named(*original.parent_id, name)))
                return refuse(problem(409, "name_taken", "the folder already holds that name", node_json(*occupant)));
            std::optional<Uuid> device;
            std::optional<std::string> user;
            if (device_text) {
                auto parsed = parse_id(*device_text);
                if (!parsed)
                    return refuse(problem(400, "bad_request", "deviceId must be a UUID"));
                device = *parsed;
                // The user is taken from the device's row, so the origin cannot pair a device with
                // someone else's name.
                user = TRY(text_of_locked("SELECT user_id FROM devices WHERE id = ?", device->to_string()));
                if (!user)
                    return refuse(problem(404, "not_found", "no such device"));
            }
            NodeRow copy;
            copy.id = new_id();
            copy.namespace_id = ns;
            copy.parent_id = original.parent_id;
            copy.kind = NodeKind::File;
            copy.name = name;
            copy.version = 0;
            copy.updated_at = now_ms();
            TRY(copy_content_locked(ns, original, copy, "create", device));
            auto* conflict = TRY(m_db.cached(
                "INSERT INTO conflicts(copy_id, namespace_id, original_id, reason, created_at) VALUES(?, ?, ?, ?, ?)"));
            // copy_content_locked has replaced copy.updated_at by now, so the conflict and the
            // copy's revision carry the same time.
            TRY(conflict->bind_all(copy.id.to_string(), ns.to_string(), original.id.to_string(), reason, copy.updated_at));
            TRY(conflict->run());
            auto* origin = TRY(m_db.cached("INSERT INTO conflict_origins(copy_id, device_id, user_id) VALUES(?, ?, ?)"));
            TRY(origin->bind_all(copy.id.to_string(), device ? std::optional(device->to_string()) : std::nullopt, user));
            TRY(origin->run());
            auto row = ConflictRow { copy.id, original.id, reason, copy.updated_at, device ? std::optional(device->to_string()) : std::nullopt, user };
            // Built before the commit: the lookups run inside the open transaction and so already
            // see the new copy, and an error here prevents the commit.
            auto item = TRY(conflict_json_locked(row));
            (void)copy;
            TRY(transaction.commit());
            return json_reply(201, std::move(item));
        });
    }
    if (reply.status == 201)
        notify_changed();
    return reply;
}

}
