/*
 * Keeps the development service's state in one SQLite database beside a block store, and answers
 * the questions the request handlers share: who is calling, what they may do in a namespace, and
 * what a node looks like. A bearer token is reduced to a digest and looked up in a memory cache,
 * then in the database; the resulting caller is checked against the members table before nodes are
 * read or written. A change to a node takes save_node for the row and record_change for the feed,
 * which also moves the namespace's head. Prepared statements are cached and shared, so they are
 * reset once their row has been read.
 */
#include "devservice/service.h"

#include "core/util/time.h"
#include "devservice/tokens.h"

namespace drive::dev {

namespace {

// Tables keyed by an id are WITHOUT ROWID: a row is then stored once, in its key's b-tree, and
// each commit writes one page less per table than a rowid table with a separate key index.
// (Folders made before keep their tables as they were; the statements work on either.)
constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS users(
    id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, personal_namespace TEXT NOT NULL, end_code TEXT);
CREATE TABLE IF NOT EXISTS devices(
    id TEXT PRIMARY KEY, user_id TEXT NOT NULL, name TEXT NOT NULL, end_code TEXT, wipe_status TEXT,
    token_lifetime INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
    user_id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, display_name TEXT NOT NULL,
    email_verified INTEGER NOT NULL, locale TEXT NOT NULL, mfa_email INTEGER NOT NULL, totp_secret TEXT,
    last_totp_step INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS refresh_tokens(digest TEXT PRIMARY KEY, device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS access_tokens(digest TEXT PRIMARY KEY, device_id TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS organizations(id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS organization_members(
    organization_id TEXT NOT NULL, user_id TEXT NOT NULL, PRIMARY KEY(organization_id, user_id));
CREATE TABLE IF NOT EXISTS namespaces(
    id TEXT PRIMARY KEY, organization_id TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL,
    quota_bytes INTEGER, head_seq INTEGER NOT NULL DEFAULT 0, min_cursor INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS members(
    namespace_id TEXT NOT NULL, user_id TEXT NOT NULL, role TEXT NOT NULL, PRIMARY KEY(namespace_id, user_id));
CREATE TABLE IF NOT EXISTS nodes(
    id TEXT PRIMARY KEY, namespace_id TEXT NOT NULL, parent_id TEXT, kind TEXT NOT NULL, name TEXT NOT NULL,
    version INTEGER NOT NULL, revision_id TEXT, trashed_at INTEGER, trash_root TEXT, updated_at INTEGER NOT NULL)
    WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS nodes_by_parent ON nodes(parent_id, id);
CREATE INDEX IF NOT EXISTS nodes_by_namespace ON nodes(namespace_id, id);
CREATE UNIQUE INDEX IF NOT EXISTS live_names ON nodes(parent_id, name)
    WHERE trashed_at IS NULL AND parent_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS revisions(
    id TEXT PRIMARY KEY, namespace_id TEXT NOT NULL, node_id TEXT NOT NULL, size INTEGER NOT NULL,
    content_hash TEXT NOT NULL, mime_type TEXT NOT NULL, blocks TEXT NOT NULL, created_at INTEGER NOT NULL)
    WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blocks(
    namespace_id TEXT NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(namespace_id, hash))
    WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS changes(
    namespace_id TEXT NOT NULL, seq INTEGER NOT NULL, op TEXT NOT NULL, node TEXT NOT NULL, device_id TEXT,
    PRIMARY KEY(namespace_id, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS conflicts(
    copy_id TEXT PRIMARY KEY, namespace_id TEXT NOT NULL, original_id TEXT NOT NULL, reason TEXT NOT NULL,
    created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS conflict_origins(copy_id TEXT PRIMARY KEY, device_id TEXT, user_id TEXT) WITHOUT ROWID;
)sql";

// read_node_row reads these columns by position, so the two must change together. The LEFT JOIN
// keeps nodes that have no revision, such as folders, with nulls in the last four columns. Callers
// append their WHERE directly, which is why the text ends in a space.
constexpr std::string_view node_select
    = "SELECT n.id, n.namespace_id, n.parent_id, n.kind, n.name, n.version, n.revision_id, n.trashed_at, "
      "n.trash_root, n.updated_at, r.size, r.content_hash, r.mime_type, r.created_at "
      "FROM nodes n LEFT JOIN revisions r ON r.id = n.revision_id ";

// NULL becomes an empty optional, while text that does not parse as an id is an error, so a
// damaged reference is not mistaken for an absent one.
Result<std::optional<Uuid>> optional_uuid_column(sql::Statement& statement, int column)
{
    auto text = TRY(statement.column_optional_text(column));
    if (!text)
        return std::optional<Uuid>();
    return std::optional<Uuid>(TRY(parse_id(*text)));
}

}

// The statement must stand on a row of node_select; the row is neither advanced nor reset here,
// which lets subtree() call this in a loop.
Result<NodeRow> read_node_row(sql::Statement& statement)
{
    NodeRow node;
    node.id = TRY(parse_id(TRY(statement.column_text_view(0))));
    node.namespace_id = TRY(parse_id(TRY(statement.column_text_view(1))));
    node.parent_id = TRY(optional_uuid_column(statement, 2));
    // A kind that is not recognised is read as a file instead of failing the whole row.
    node.kind = parse_node_kind(TRY(statement.column_text_view(3))).value_or(NodeKind::File);
    node.name = TRY(statement.column_text(4));
    node.version = TRY(statement.column_int64(5));
    node.revision_id = TRY(optional_uuid_column(statement, 6));
    node.trashed_at = TRY(statement.column_optional_int64(7));
    node.trash_root = TRY(optional_uuid_column(statement, 8));
    node.updated_at = TRY(statement.column_int64(9));
    // revisions.size is NOT NULL, so a null here means the join found no revision row. The four
    // content fields then keep their defaults even though revision_id is set.
    if (node.revision_id && !statement.is_null(10)) {
        node.size = TRY(statement.column_int64(10));
        node.content_hash = TRY(statement.column_text(11));
        node.mime_type = TRY(statement.column_text(12));
        node.revision_created_at = TRY(statement.column_int64(13));
    }
    return node;
}

std::string_view node_select_sql() { return node_select; }

// The limit counts bytes, not characters: 127 two-byte letters make 254 and pass, 128 make 256 and
// are refused. "." and ".." are refused as whole names only, so "..." and ".a" are fine.
bool valid_node_name(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Each TRY leaves at the first failure, so a DevService exists only once the block store, the
// database and the schema are all ready.
Result<std::unique_ptr<DevService>> DevService::open(std::filesystem::path const& data_folder)
{
    auto blocks = TRY(BlockStore::open(data_folder / "blocks"));
    auto database = TRY(sql::Database::open((data_folder / "service.sqlite").string()));
    TRY(database.set_busy_timeout(5000));
    // The service is the database's only user: holding its lock for good spares every
    // transaction the file locking, and with it no shared-memory index is kept (set before WAL).
    // Checkpoints every ~16 MB of log instead of 4: the same few pages are written by every
    // request, and a checkpoint copies each of them once however often it changed. The log is
    // synced only at a checkpoint (NORMAL): a power cut may lose the last commits but never
    // leaves a damaged database, which an unsynced checkpoint could.
    TRY(database.exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                      "PRAGMA wal_autocheckpoint=4000; PRAGMA cache_size=-32768;"));
    // Runs at every start; IF NOT EXISTS makes it do nothing for tables and indexes that are
    // already there, so it does not alter an existing table either.
    TRY(database.exec(schema));
    return std::unique_ptr<DevService>(new DevService(std::move(database), std::move(blocks)));
}

// The result is dropped because a destructor has nobody to return it to.
DevService::~DevService()
{
    // The service ends: what it stored is written down, not left to the clients to send again.
    std::lock_guard lock(m_lock);
    (void)record_stored_blocks_locked();
}

void DevService::set_public_url(std::string url)
{
    std::lock_guard lock(m_lock);
    m_public_url = std::move(url);
}

// The flag is set under the lock, so a thread that tests it while holding m_lock cannot miss the
// wake-up between its test and its wait. The notification follows the unlock, so woken threads do
// not run straight into a held lock. DevServer::stop() calls this before it stops the HTTP server,
// whose threads may be parked in long polls.
void DevService::shut_down()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_notifications.shut_down();
}

// A cache hit is answered before m_lock is taken. It tests only the expiry: the end codes of user
// and device are read on a miss alone, so whatever sets one must also drop the cached entries for
// it to take effect at once.
Outcome<Caller> DevService::authenticate(std::string_view authorization)
{
    auto token = bearer_token(authorization);
    if (token.empty())
        return refuse(problem(401, "unauthorized", "a bearer token is required"));
    auto digest = token_digest(token);
    if (auto known = m_access.find(digest)) {
        // Tested on every hit, because an entry can stay in the cache past the token's lifetime.
        if (now_ms() >= known->expires_at)
            return refuse(problem(401, "token_expired", "the access token has expired"));
        return Caller { known->user_id, known->device_id };
    }
    std::lock_guard lock(m_lock);
    // A refusal returns from here, so only accepted tokens are remembered and a refused one is
    // looked up again next time.
    auto accepted = TRY(access_of_locked(digest));
    m_access.remember(std::move(digest), accepted);
    return Caller { accepted.user_id, accepted.device_id };
}

// The caller holds m_lock. Both joins are inner ones, so a token whose device or user row is gone
// is answered like a token that never existed.
Outcome<AccessCache::Entry> DevService::access_of_locked(std::string const& digest)
{
    auto* statement = TRY(m_db.cached(
        "SELECT a.digest, a.expires_at, d.id, d.user_id, d.end_code, u.end_code FROM access_tokens a "
        "JOIN devices d ON d.id = a.device_id JOIN users u ON u.id = d.user_id WHERE a.digest = ?"));
    TRY(statement->bind_all(digest));
    // The step must come first, as there is no column to compare without a row.
    if (!TRY(statement->step()) || !constant_time_equal(TRY(statement->column_text_view(0)), digest))
        return refuse(problem(401, "unauthorized", "unknown access token"));
    AccessCache::Entry accepted;
    accepted.expires_at = TRY(statement->column_int64(1));
    accepted.user_id = TRY(parse_id(TRY(statement->column_text_view(3))));
    accepted.device_id = TRY(parse_id(TRY(statement->column_text_view(2))));
    auto user_end = TRY(statement->column_optional_text(5));
    auto device_end = TRY(statement->column_optional_text(4));
    // Every column is read before this, since the reset gives up the row. Without it the cached
    // SELECT would stay open, and its read transaction with it.
    statement->reset();
    // The stored end code is itself the problem code sent to the client. The account comes before
    // the device: with "account_suspended" on the user and "device_revoked" on the device, the
    // client sees "account_suspended". Both come before the expiry, so an ended session is not
    // reported as merely expired.
    if (user_end)
        return refuse(problem(401, *user_end, "the account was suspended"));
    if (device_end)
        return refuse(problem(401, *device_end, "this device's session was ended"));
    // The expiry is exclusive: a token with expires_at 5000 works at 4999 and is refused at 5000.
    if (now_ms() >= accepted.expires_at)
        return refuse(problem(401, "token_expired", "the access token has expired"));
    return accepted;
}

// A namespace the caller is no member of gets the same 404 as one that does not exist, so the
// answer does not reveal which it is.
Outcome<std::string> DevService::role_in(Caller const& caller, Uuid const& ns)
{
    auto* statement = TRY(m_db.cached("SELECT role FROM members WHERE namespace_id = ? AND user_id = ?"));
    TRY(statement->bind_all(ns.to_string(), caller.user_id.to_string()));
    if (!TRY(statement->step()))
        return refuse(problem(404, "not_found", "no such namespace"));
    auto role = TRY(statement->column_text(0));
    statement->reset();
    return role;
}

// Any membership is enough to read, so the role itself is not looked at. A malformed id is a 404
// too, not a 400.
Outcome<Uuid> DevService::readable_namespace(Caller const& caller, std::string_view ns)
{
    auto id = parse_id(ns);
    if (!id)
        return refuse(problem(404, "not_found", "no such namespace"));
    TRY(role_in(caller, *id));
    return *id;
}

Outcome<Uuid> DevService::writable_namespace(Caller const& caller, std::string_view ns)
{
    auto id = parse_id(ns);
    if (!id)
        return refuse(problem(404, "not_found", "no such namespace"));
    auto role = TRY(role_in(caller, *id));
    // The two read-only roles are named, and every other role may write: a new role that must not
    // write has to be added here.
    if (role == "viewer" || role == "commenter")
        return refuse(problem(403, "forbidden", "your role in this drive is " + role + ", which cannot change it"));
    return *id;
}

// Takes no caller and checks no membership, so it says nothing about whether someone may use the
// namespace.
Outcome<Uuid> DevService::namespace_exists(std::string_view ns)
{
    auto id = parse_id(ns);
    if (!id)
        return refuse(problem(404, "not_found", "no such namespace"));
    auto* statement = TRY(m_db.cached("SELECT 1 FROM namespaces WHERE id = ?"));
    TRY(statement->bind_all(id->to_string()));
    bool found = TRY(statement->step());
    statement->reset();
    if (!found)
        return refuse(problem(404, "not_found", "no such namespace"));
    return *id;
}

// A missing node is an empty optional, not an error. Trashed nodes are returned as well, so
// callers that want live ones must look at trashed_at.
Result<std::optional<NodeRow>> DevService::load_node(Uuid const& id)
{
    auto* statement = TRY(m_db.cached(std::string(node_select) + "WHERE n.id = ?"));
    TRY(statement->bind_all(id.to_string()));
    if (!TRY(statement->step()))
        return std::optional<NodeRow>();
    auto node = TRY(read_node_row(*statement));
    statement->reset();
    return std::optional<NodeRow>(std::move(node));
}

// The membership check covers `ns` only, so a node of another namespace has to be refused here;
// otherwise its id would open it to anyone with a drive of their own.
Outcome<NodeRow> DevService::node_in(Uuid const& ns, std::string_view id_text)
{
    auto id = parse_id(id_text);
    if (!id)
        return refuse(problem(404, "not_found", "no such node"));
    auto node = TRY(load_node(*id));
    if (!node || node->namespace_id != ns)
        return refuse(problem(404, "not_found", "no such node"));
    return std::move(*node);
}

Result<void> DevService::save_node(NodeRow const& node)
{
    // An upsert on the id, not INSERT OR REPLACE: REPLACE would settle a clash on a live name by
    // deleting the other node, where this fails the whole change instead.
    auto* statement = TRY(m_db.cached(
        "INSERT INTO nodes(id, namespace_id, parent_id, kind, name, version, revision_id, trashed_at, trash_root, "
        "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET namespace_id = excluded.namespace_id, "
        "parent_id = excluded.parent_id, kind = excluded.kind, name = excluded.name, version = excluded.version, "
        "revision_id = excluded.revision_id, trashed_at = excluded.trashed_at, trash_root = excluded.trash_root, "
        "updated_at = excluded.updated_at"));
    // A missing id is bound as NULL, not as empty text. The live_names index relies on that: it
    // leaves out rows whose parent_id is NULL, so parentless nodes may share a name.
    auto optional_text = [](std::optional<Uuid> const& id) {
        return id ? std::optional<std::string>(id->to_string()) : std::nullopt;
    };
    TRY(statement->bind_all(node.id.to_string(), node.namespace_id.to_string(), optional_text(node.parent_id),
        node_kind_text(node.kind), node.name, node.version, optional_text(node.revision_id), node.trashed_at,
        optional_text(node.trash_root), node.updated_at));
    return statement->run();
}

// The live_names index allows one live child per name, so the first row is the only one. Trashed
// siblings may carry the same name and are passed over. SQLite compares the text byte for byte
// here: "Notes" does not find "notes".
Result<std::optional<NodeRow>> DevService::live_child_named(Uuid const& parent, std::string_view name)
{
    auto* statement = TRY(m_db.cached(
        std::string(node_select) + "WHERE n.parent_id = ? AND n.name = ? AND n.trashed_at IS NULL"));
    TRY(statement->bind_all(parent.to_string(), name));
    if (!TRY(statement->step()))
        return std::optional<NodeRow>();
    auto node = TRY(read_node_row(*statement));
    statement->reset();
    return std::optional<NodeRow>(std::move(node));
}

// Trashed nodes are included, and an unknown root gives an empty list.
Result<std::vector<NodeRow>> DevService::subtree(Uuid const& root)
{
    // Breadth first, so every parent comes before its children.
    std::vector<NodeRow> nodes;
    auto first = TRY(load_node(root));
    if (!first)
        return nodes;
    nodes.push_back(std::move(*first));
    auto* statement = TRY(m_db.cached(std::string(node_select) + "WHERE n.parent_id = ? ORDER BY n.id"));
    // The list is its own queue: a root A holding folder B and file C becomes [A, B, C], then B's
    // children are appended and C is skipped. It is walked by index because push_back may move the
    // elements and would invalidate an iterator.
    for (size_t next = 0; next < nodes.size(); ++next) {
        if (nodes[next].kind != NodeKind::Folder)
            continue;
        // SQLite refuses to bind values to a statement that has been stepped and not reset, even
        // once its rows have run out.
        statement->reset();
        TRY(statement->bind_all(nodes[next].id.to_string()));
        while (TRY(statement->step()))
            nodes.push_back(TRY(read_node_row(*statement)));
    }
    statement->reset();
    return nodes;
}

// The head is read from the database once and then from m_heads, until record_change drops the
// entry. An unknown namespace counts as 0.
Result<int64_t> DevService::head_of(Uuid const& ns)
{
    if (auto it = m_heads.find(ns); it != m_heads.end())
        return it->second;
    auto* statement = TRY(m_db.cached("SELECT head_seq FROM namespaces WHERE id = ?"));
    TRY(statement->bind_all(ns.to_string()));
    int64_t head = TRY(statement->step()) ? TRY(statement->column_int64(0)) : 0;
    statement->reset();
    m_heads[ns] = head;
    return head;
}

// Raises the head and returns the new value in one statement: a head of 7 becomes 8 and the change
// is stored as number 8. Both writes belong in one transaction with save_node, or a failure
// between them leaves a number without a change. The node is stored as JSON as it is passed in, so
// it must already carry its new version.
Result<int64_t> DevService::record_change(Uuid const& ns, std::string_view op, NodeRow const& node,
    std::optional<Uuid> const& device)
{
    auto* update = TRY(m_db.cached("UPDATE namespaces SET head_seq = head_seq + 1 WHERE id = ? RETURNING head_seq"));
    TRY(update->bind_all(ns.to_string()));
    // No row back means no such namespace; leaving here keeps a change from being stored for it.
    if (!TRY(update->step()))
        return fail(CoreError::not_found("namespace " + ns.to_string()));
    auto seq = TRY(update->column_int64(0));
    // Until it is reset the UPDATE counts as still running, and SQLite does not commit while a
    // write statement is.
    update->reset();
    auto* insert = TRY(m_db.cached("INSERT INTO changes(namespace_id, seq, op, node, device_id) VALUES(?, ?, ?, ?, ?)"));
    TRY(insert->bind_all(ns.to_string(), seq, op, write_json(node_json(node)),
        device ? std::optional<std::string>(device->to_string()) : std::nullopt));
    TRY(insert->run());
    // The in-memory head is dropped rather than set: a rolled-back transaction must not leave it ahead.
    m_heads.erase(ns);
    return seq;
}

}
