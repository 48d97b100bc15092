/*
 * Moves file content in and out of a drive as blocks named by their hash. An upload asks
 * find_missing_blocks what to send, stores each block with put_block and ends in commit_revision;
 * a download takes a manifest and then fetches its blocks. The token and session handed out at the
 * start are what the later calls check. Block bytes go to m_blocks at once, while their size rows
 * wait in m_unrecorded until a commit or a full backlog writes them to the database, so
 * block_size_locked looks in both places. Methods ending in _locked need m_lock held by the
 * caller.
 */
#include "core/manifest/block_sizes.h"
#include "core/util/content_hash.h"
#include "core/util/time.h"
#include "core/util/wide_hasher.h"
#include "devservice/service.h"
#include "devservice/service_util.h"
#include "devservice/tokens.h"

namespace drive::dev {

namespace {

// Bounds both the size declared in a query and the bytes put_block accepts. It is signed so that
// it compares directly with int64 values from JSON.
constexpr int64_t max_block_size = int64_t(chunk_max_size);
constexpr int64_t max_blocks_per_upload = 4096;
// Rows of stored blocks held back at most, should no revision be committed for a long while.
constexpr size_t most_unrecorded_blocks = 1024;

}

// Lists the revision's blocks in content order with their sizes, and adds a token for reading them
// through get_block. The token is issued without write access, so it does not serve for uploads.
Reply DevService::get_manifest(Caller const& caller, std::string_view ns_text, std::string_view revision_text,
    std::optional<std::string> const& node_text)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        auto revision = parse_id(revision_text);
        if (!revision)
            return refuse(problem(404, "not_found", "no such revision"));
        // One transaction, so the block sizes are read from the revision's own moment.
        auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Deferred));
        auto* statement = TRY(m_db.cached("SELECT node_id, size, blocks FROM revisions WHERE id = ? AND namespace_id = ?"));
        TRY(statement->bind_all(revision->to_string(), ns.to_string()));
        if (!TRY(statement->step()))
            return refuse(problem(404, "not_found", "no such revision"));
        auto node_id = TRY(statement->column_text(0));
        auto size = TRY(statement->column_int64(1));
        auto block_text = TRY(statement->column_text(2));
        statement->reset();
        // The node is optional, but when given it must own the revision. It is parsed and written
        // out again so that it is compared in the form in which ids are stored.
        if (node_text) {
            auto asked = parse_id(*node_text);
            if (!asked || asked->to_string() != node_id)
                return refuse(problem(404, "not_found", "the revision does not belong to that node"));
        }
        auto hashes = TRY(parse_json(block_text));
        OrderedJson blocks = OrderedJson::array();
        for (auto const& hash : hashes) {
            if (!hash.is_string())
                return refuse(problem(500, "internal_server_error", "stored block list is damaged"));
            auto text = hash.get<std::string>();
            // The revision stores hashes alone, so each size comes from the block records; a block
            // with no record is listed with size 0.
            auto block_size = TRY(block_size_locked(ns, text));
            blocks.push_back(OrderedJson { { "hash", text }, { "size", block_size.value_or(0) } });
        }
        OrderedJson manifest = OrderedJson::object();
        manifest["revisionId"] = revision->to_string();
        manifest["size"] = size;
        manifest["blocks"] = std::move(blocks);
        manifest["transferToken"] = TRY(m_grants.issue_token(ns, false, now_ms()));
        manifest["gatewayUrl"] = m_public_url;
        TRY(transaction.commit());
        return json_reply(200, manifest);
    });
}

namespace {

// The distinct blocks of a missing-blocks query, in the order asked.
Outcome<std::vector<std::string>> read_blocks_query(std::string_view body)
{
    auto json = TRY(parse_body(body));
    auto fields = TRY(field(JsonFields::of(json, "blocks query")));
    auto const* blocks = TRY(field(fields.required("blocks")));
    if (!blocks->is_array())
        return refuse(problem(400, "bad_request", "blocks must be an array"));
    if (int64_t(blocks->size()) > max_blocks_per_upload)
        return refuse(problem(400, "too_many_blocks", "an upload holds at most 4096 distinct blocks"));
    // Keeps the first appearance of each hash: A, B, A gives A, B. The search is linear, but with
    // at most 4096 entries it stays below about 8.4 million comparisons.
    std::vector<std::string> distinct;
    for (auto const& entry : *blocks) {
        auto block = TRY(field(JsonFields::of(entry, "block")));
        auto hash = TRY(field(block.string("hash")));
        // The declared size is checked and then dropped. What counts later is the size recorded
        // when the bytes were stored.
        auto size = TRY(field(block.int64("size")));
        if (!parse_content_hash(hash))
            return refuse(problem(400, "bad_request", "not a content hash: " + hash));
        if (size < 0 || size > max_block_size)
            return refuse(problem(400, "block_too_large", "a block holds at most " + std::to_string(max_block_size) + " bytes"));
        if (std::find(distinct.begin(), distinct.end(), hash) == distinct.end())
            distinct.push_back(std::move(hash));
    }
    return distinct;
}

}

Reply DevService::find_missing_blocks(Caller const& caller, std::string_view ns_text, std::string_view body)
{
    // Every upload starts here: only the lookups hold the service's lock, not reading the query
    // or writing the answer.
    auto query = read_blocks_query(body);
    return answer([&]() -> Outcome<Reply> {
        Uuid ns;
        OrderedJson missing = OrderedJson::array();
        std::string gateway;
        {
            std::lock_guard lock(m_lock);
            // Checked before the query's own error is reported, so a caller who may not write here
            // learns that first, whatever the body holds.
            ns = TRY(writable_namespace(caller, ns_text));
            if (!query)
                return refuse(query.error());
            for (auto const& hash : *query) {
                // Blocks are looked up per namespace, so one that only another drive holds is
                // still reported as missing and must be uploaded here too.
                if (!TRY(block_size_locked(ns, hash)))
                    missing.push_back(hash);
            }
            gateway = m_public_url;
        }
        OrderedJson plan = OrderedJson::object();
        // m_grants is used here and in check_grant without m_lock, so it cannot count on that lock
        // to protect its state.
        plan["uploadSessionId"] = m_grants.open_session(ns, now_ms()).to_string();
        plan["missing"] = std::move(missing);
        plan["transferToken"] = TRY(m_grants.issue_token(ns, true, now_ms()));
        plan["gatewayUrl"] = std::move(gateway);
        return json_reply(200, plan);
    });
}

// Checks a gateway token against the namespace it must grant; `write` asks for an upload grant.
static Outcome<void> check_grant(GrantTable& grants, std::string_view authorization, Uuid const& ns, bool write)
{
    auto token = bearer_token(authorization);
    if (token.empty())
        return refuse(problem(401, "unauthorized", "a transfer token is required"));
    // A token that is unknown or expired gives 401, as a missing one does; a known token that does
    // not cover this namespace or access gives 403.
    switch (grants.check_token(token, ns, write, now_ms())) {
    case GrantTable::TokenCheck::Granted:
        return {};
    case GrantTable::TokenCheck::Unknown:
        return refuse(problem(401, "unauthorized", "unknown transfer token"));
    case GrantTable::TokenCheck::Expired:
        return refuse(problem(401, "unauthorized", "the transfer token has expired"));
    case GrantTable::TokenCheck::Forbidden:
        // Leaves the switch for the 403 below, which also gives the function a return on every
        // path.
        break;
    }
    return refuse(problem(403, "forbidden", "the transfer token does not grant this"));
}

// Authorised by the transfer token instead of a Caller. The ids are parsed first because the token
// is checked against the namespace.
Reply DevService::get_block(std::string_view authorization, std::string_view ns_text, std::string_view hash_text)
{
    return answer([&]() -> Outcome<Reply> {
        auto ns = parse_id(ns_text);
        auto hash = parse_content_hash(hash_text);
        if (!ns || !hash)
            return refuse(problem(404, "not_found", "no such block"));
        TRY(check_grant(m_grants, authorization, *ns, false));
        {
            // The store is asked by hash alone, so this lookup is what keeps a token for one drive
            // from fetching a block that only another drive has. The lock ends here, before the
            // bytes are read, so a slow read does not hold up other requests.
            std::lock_guard lock(m_lock);
            if (!TRY(block_size_locked(*ns, hash->to_hex())))
                return refuse(problem(404, "not_found", "no such block"));
        }
        auto bytes = TRY(m_blocks->get(*hash));
        if (!bytes)
            return refuse(problem(404, "not_found", "no such block"));
        return Reply(200, std::move(*bytes), "application/octet-stream");
    });
}

// The checks run from cheap to costly: token, name, length, and only then the hash over the whole
// body. None of them takes m_lock.
Reply DevService::put_block(std::string_view authorization, std::string_view ns_text, std::string_view hash_text,
    std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto ns = parse_id(ns_text);
        if (!ns)
            return refuse(problem(404, "not_found", "no such namespace"));
        TRY(check_grant(m_grants, authorization, *ns, true));
        auto hash = parse_content_hash(hash_text);
        if (!hash)
            return refuse(problem(400, "bad_request", "the block's name is not a content hash"));
        if (int64_t(body.size()) > max_block_size)
            return refuse(problem(413, "block_too_large", "a block holds at most " + std::to_string(max_block_size) + " bytes"));
        // commit_locked builds on this check when it accepts a one-block file without reading it
        // back.
        if (blake3_of(body) != *hash)
            return refuse(problem(400, "hash_mismatch", "the bytes do not match the block's hash"));
        TRY(m_blocks->put(*hash, body));
        // Added only after the store has taken the bytes. The other way round, a failed put would
        // leave a block that counts as present but has no content.
        m_unrecorded.add(*ns, hash->to_hex(), int64_t(body.size()));
        // Two uploads may both see the limit reached. The second then finds few rows or none left
        // to write, which write_unrecorded_blocks_locked accepts.
        if (m_unrecorded.count() >= most_unrecorded_blocks) {
            std::lock_guard lock(m_lock);
            TRY(record_stored_blocks_locked());
        }
        return empty_reply(201);
    });
}

// A revision commit as read from its body.
struct RevisionCommit {
    Uuid revision_id;
    Uuid session_id;
    Uuid node_id;
    // Parent and name count only when the commit creates the node. For an existing file they are
    // ignored, so an update neither moves nor renames it.
    Uuid parent_id;
    std::string name;
    // The revision the edit started from. It must equal the file's current one, and must be absent
    // when the node does not exist yet.
    std::optional<Uuid> base;
    // Must equal the sum of the recorded sizes of the listed blocks.
    int64_t size = 0;
    std::string content_hash;
    std::string mime_type;
    std::vector<std::optional<std::string>> blocks; // none for an entry that is not a content hash
    // The original's node id and the reason, present when the commit stores a conflicted copy.
    std::optional<std::pair<Uuid, std::string>> conflict_of;
};

namespace {

Outcome<RevisionCommit> read_revision_commit(std::string_view body)
{
    auto json = TRY(parse_body(body));
    auto fields = TRY(field(JsonFields::of(json, "revision commit")));
    RevisionCommit commit;
    commit.revision_id = TRY(field(uuid_field(fields, "revisionId")));
    commit.session_id = TRY(field(uuid_field(fields, "uploadSessionId")));
    commit.node_id = TRY(field(uuid_field(fields, "nodeId")));
    commit.parent_id = TRY(field(uuid_field(fields, "parentId")));
    commit.name = TRY(field(fields.string("name")));
    commit.base = TRY(field(optional_uuid_field(fields, "baseRevisionId")));
    commit.size = TRY(field(fields.int64("size")));
    commit.content_hash = TRY(field(fields.string("contentHash")));
    commit.mime_type = TRY(field(fields.string("mimeType")));
    auto const* block_list = TRY(field(fields.required("blocks")));
    if (!block_list->is_array())
        return refuse(problem(400, "bad_request", "blocks must be an array of hashes"));
    // conflictOf may be left out, but once present it needs both of its fields. The reason is
    // parsed and turned back into text, so an unknown spelling is refused before it can reach the
    // table.
    if (auto const* origin = fields.optional("conflictOf")) {
        auto origin_fields = TRY(field(JsonFields::of(*origin, "ConflictOrigin")));
        auto original = TRY(field(uuid_field(origin_fields, "nodeId")));
        auto reason = TRY(field(conflict_reason_from_json(*TRY(field(origin_fields.required("reason"))), "reason")));
        commit.conflict_of.emplace(original, std::string(conflict_reason_text(reason)));
    }
    // Only the form of contentHash is checked here; commit_locked compares it with the actual
    // content.
    if (commit.size < 0 || !parse_content_hash(commit.content_hash))
        return refuse(problem(400, "bad_request", "size or contentHash is not valid"));
    // A malformed entry is refused where the commit reaches it, after the blocks before it.
    for (auto const& entry : *block_list) {
        if (entry.is_string() && parse_content_hash(entry.get<std::string>()))
            commit.blocks.push_back(entry.get<std::string>());
        else
            commit.blocks.push_back(std::nullopt);
    }
    return commit;
}

}

Reply DevService::commit_revision(Caller const& caller, std::string_view ns, std::string_view body)
{
    // Every upload ends here and its commit holds the service's lock, which all requests queue
    // for: the body is read and the answer written out before the lock and after it.
    auto request = read_revision_commit(body);
    Outcome<CommittedNode> committed;
    {
        std::lock_guard lock(m_lock);
        committed = commit_locked(caller, ns, request);
    }
    if (!committed)
        return std::move(committed.error());
    // Runs with the lock released. A repeated commit that only got its earlier node back passes
    // here as well.
    notify_changed();
    return json_reply(committed->status, node_json(committed->node));
}

// Runs the checks first and writes only after the last of them has passed: repeat, session,
// blocks, digest, node, then quota. A refusal therefore comes before anything has been inserted.
Outcome<DevService::CommittedNode> DevService::commit_locked(Caller const& caller, std::string_view ns_text,
    Outcome<RevisionCommit> const& request)
{
    // The namespace is checked before the body, as for every other call.
    auto ns = TRY(writable_namespace(caller, ns_text));
    if (!request)
        return refuse(request.error());
    // Binds by position, so the names must follow the order of RevisionCommit's fields. Swapping
    // two fields of the same type there would still compile and mix up their values here.
    auto const& [revision_id, session_id, node_id, parent_id, name, base, size, content_hash, mime_type, block_hashes, conflict_of]
        = *request;
    auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
    {
        // Comes before the session check, so a client can repeat its commit even after the session
        // has expired.
        auto* existing = TRY(m_db.cached("SELECT node_id FROM revisions WHERE id = ?"));
        TRY(existing->bind_all(revision_id.to_string()));
        if (TRY(existing->step())) {
            auto owner = TRY(existing->column_text(0));
            existing->reset();
            // A repeated commit whose first answer was lost gets the node it made.
            auto node = TRY(load_node(node_id));
            // The repeat is recognised only while the node is still on that revision. If another
            // commit has moved the file on since, the same request gets 409.
            if (owner == node_id.to_string() && node && node->namespace_id == ns && node->revision_id == revision_id)
                return CommittedNode { 200, std::move(*node) };
            return refuse(problem(409, "conflict", "the revision id is already in use"));
        }
    }
    if (!m_grants.session_live(session_id, ns, now_ms()))
        return refuse(problem(409, "retry_upload", "the upload session is unknown or has expired"));
    std::vector<std::string> hashes;
    int64_t total = 0;
    for (auto const& entry : block_hashes) {
        if (!entry)
            return refuse(problem(400, "bad_request", "blocks must be an array of hashes"));
        auto const& hash = *entry;
        // The row is written only once the bytes are stored, and its size is theirs.
        auto block_size = TRY(block_size_locked(ns, hash));
        if (!block_size)
            return refuse(problem(409, "retry_upload", "block " + hash + " was never uploaded"));
        // A block listed twice counts twice: A of 100 bytes, B of 50 and A again make 250, as in
        // the content itself.
        total += *block_size;
        hashes.push_back(hash);
    }
    if (total != size)
        return refuse(problem(400, "size_mismatch", "the blocks hold " + std::to_string(total) + " bytes"));
    // Content of one block is that block: its bytes were checked against its hash when they were
    // stored, so reading them back to hash them again would only cost (most files are one block).
    if (!(hashes.size() == 1 && hashes.front() == content_hash)) {
        // The whole-content digest covers every block's bytes, so each is read unchecked; a few
        // threads read the next blocks together and then share each block's digest work: a
        // large file is read and hashed once, not read, hashed and hashed again on one thread.
        constexpr size_t batch = 8;
        // Below 8 blocks the team has size 1, as there is too little to share; from 8 blocks on it
        // is 4.
        TaskTeam team(hashes.size() >= batch ? 4 : 1, "commit-hash");
        WideBlake3Hasher hasher(team);
        // The slots are reused for each batch. Every task writes just the slot of its own index,
        // so the tasks need no lock between them.
        std::vector<Result<std::optional<std::string>>> read(batch);
        for (size_t start = 0; start < hashes.size(); start += batch) {
            // The last batch may be short: 20 blocks are read as 8, 8 and 4.
            size_t count = std::min(batch, hashes.size() - start);
            team.run(count, [&](size_t index) { read[index] = m_blocks->get_unchecked(*parse_content_hash(hashes[start + index])); });
            // Reads may finish in any order, but the digest depends on the order of the bytes, so
            // the blocks are fed to the hasher by index.
            for (size_t index = 0; index < count; ++index) {
                auto bytes = TRY(std::move(read[index]));
                if (!bytes)
                    return refuse(problem(409, "retry_upload", "block " + hashes[start + index] + " was never uploaded"));
                hasher.update(*bytes);
            }
        }
        // An empty file has no blocks and skips the loop, so its contentHash must be the hash of
        // no bytes at all.
        if (hasher.finish().to_hex() != content_hash) {
            // A stored block that no longer matches its own hash is damage here, not the client's error.
            for (auto const& hash : hashes)
                TRY(m_blocks->get(*parse_content_hash(hash)));
            return refuse(problem(400, "hash_mismatch", "the blocks do not make up contentHash"));
        }
    }

    auto node = TRY(load_node(node_id));
    int64_t replaced_size = 0;
    std::string op = "update";
    if (node) {
        if (node->namespace_id != ns)
            return refuse(problem(409, "conflict", "the node id is already in use"));
        if (node->kind != NodeKind::File)
            return refuse(problem(409, "not_a_file", "a folder has no content"));
        // The node travels with the refusal, so a client can see it is in the trash and restore
        // it when its edit started from the revision the node went there with.
        if (node->trashed_at)
            return refuse(problem(409, "stale_base", "the node is in the trash", node_json(*node)));
        // Stops a lost update: if two devices start from revision 1 and one commits revision 2,
        // the other still names 1 and is refused with the current node. Both sides are optional,
        // so a file without a revision matches only a missing base.
        if (node->revision_id != base)
            return refuse(problem(409, "stale_base", "the file has a newer revision", node_json(*node)));
        replaced_size = node->revision_id ? node->size : 0;
    } else {
        // A base says that the client is editing a file it knows, so a missing node is an error
        // here and not a reason to create one.
        if (base)
            return refuse(problem(404, "not_found", "no such node"));
        auto parent = TRY(load_node(parent_id));
        if (!parent || parent->namespace_id != ns || parent->trashed_at || parent->kind != NodeKind::Folder)
            return refuse(problem(404, "parent_not_found", "the parent folder does not exist"));
        if (!valid_node_name(name))
            return refuse(problem(400, "invalid_name", "the name is not allowed"));
        if (auto occupant = TRY(live_child_named(parent_id, name)))
            return refuse(problem(409, "name_taken", "the folder already holds that name", node_json(*occupant)));
        node.emplace();
        node->id = node_id;
        node->namespace_id = ns;
        node->parent_id = parent_id;
        node->kind = NodeKind::File;
        node->name = name;
        // Raised to 1 below by the same step that raises the version of an existing file.
        node->version = 0;
        op = "create";
    }
    {
        // The sum walks every file of the drive: only worth it when the drive has a quota.
        auto* quota = TRY(m_db.cached("SELECT quota_bytes FROM namespaces WHERE id = ?"));
        TRY(quota->bind_all(ns.to_string()));
        std::optional<int64_t> limit;
        // Without a namespace row, or with a NULL quota, the limit stays empty and the check is
        // skipped.
        if (TRY(quota->step()) && !quota->is_null(0))
            limit = TRY(quota->column_int64(0));
        quota->reset();
        if (limit) {
            // Counts the current revision of each node, trashed ones included, since nothing
            // filters on trashed_at. Older revisions of a file are not counted.
            auto* usage = TRY(m_db.cached(
                "SELECT COALESCE(SUM(r.size), 0) FROM nodes n JOIN revisions r ON r.id = n.revision_id WHERE n.namespace_id = ?"));
            TRY(usage->bind_all(ns.to_string()));
            int64_t used = TRY(usage->step()) ? TRY(usage->column_int64(0)) : 0;
            usage->reset();
            // The size being replaced is taken off first. With a limit of 1000 and 900 used,
            // replacing a 300-byte file with 350 bytes gives 950 and fits, while a new file of 350
            // would make 1250 and is refused.
            if (used - replaced_size + size > *limit)
                return refuse(problem(507, "quota_exceeded", "the drive has no room for this file"));
        }
    }
    // Writes every waiting row, not just this file's, in the transaction that adds the revision,
    // so a committed revision does not refer to blocks whose sizes were never recorded.
    auto written = TRY(write_unrecorded_blocks_locked());
    auto now = now_ms();
    OrderedJson block_json = OrderedJson::array();
    // Repeats and order are kept, because get_manifest returns this list as the file's layout.
    for (auto const& hash : hashes)
        block_json.push_back(hash);
    auto* insert = TRY(m_db.cached(
        "INSERT INTO revisions(id, namespace_id, node_id, size, content_hash, mime_type, blocks, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
    TRY(insert->bind_all(revision_id.to_string(), ns.to_string(), node_id.to_string(), size, content_hash, mime_type,
        write_json(block_json), now));
    TRY(insert->run());
    node->revision_id = revision_id;
    node->version += 1;
    node->updated_at = now;
    TRY(save_node(*node));
    if (conflict_of) {
        // Replaces on a clash because node_id may be a copy that is already recorded.
        // dev_create_conflict gets by with a plain insert, as its copy has a new id.
        auto* conflict = TRY(m_db.cached(
            "INSERT OR REPLACE INTO conflicts(copy_id, namespace_id, original_id, reason, created_at) VALUES(?, ?, ?, ?, ?)"));
        TRY(conflict->bind_all(node_id.to_string(), ns.to_string(), conflict_of->first.to_string(), conflict_of->second, now));
        TRY(conflict->run());
        auto* origin = TRY(m_db.cached("INSERT OR REPLACE INTO conflict_origins(copy_id, device_id, user_id) VALUES(?, ?, ?)"));
        TRY(origin->bind_all(node_id.to_string(), caller.device_id.to_string(), caller.user_id.to_string()));
        TRY(origin->run());
    }
    auto stored = TRY(load_node(node_id));
    TRY(record_change(ns, op, *stored, caller.device_id));
    TRY(transaction.commit());
    // Only after the commit: if the transaction fails, the rows are still in memory and the blocks
    // still count as present.
    m_unrecorded.forget(written);
    return CommittedNode { op == "create" ? 201 : 200, std::move(*stored) };
}

// Returns an empty optional for a block this namespace does not have, which is distinct from a
// failed query. A size of 0 is still a value, so callers must test for presence and not for a
// non-zero size.
Result<std::optional<int64_t>> DevService::block_size_locked(Uuid const& ns, std::string const& hash)
{
    // Memory is asked first, since a block just uploaded may have no row in the table yet.
    if (auto size = m_unrecorded.size_of(ns, hash))
        return size;
    auto* statement = TRY(m_db.cached("SELECT size FROM blocks WHERE namespace_id = ? AND hash = ?"));
    TRY(statement->bind_all(ns.to_string(), hash));
    if (!TRY(statement->step()))
        return std::optional<int64_t>();
    auto size = TRY(statement->column_int64(0));
    statement->reset();
    return std::optional<int64_t>(size);
}

// Leaves the rows in m_unrecorded and returns what it wrote. The caller must have a transaction
// open and pass the result to forget after committing; put_block adds rows without m_lock, so
// clearing the whole table instead could drop one that was never written.
Result<std::vector<UnrecordedBlocks::Row>> DevService::write_unrecorded_blocks_locked()
{
    auto rows = m_unrecorded.rows();
    if (rows.empty())
        return rows;
    // The same block may have been uploaded and recorded before; its existing row is then kept.
    auto* insert = TRY(m_db.cached("INSERT OR IGNORE INTO blocks(namespace_id, hash, size) VALUES(?, ?, ?)"));
    for (auto const& row : rows) {
        // One cached statement serves all the rows, so it is rewound before each new set of
        // values.
        insert->reset();
        TRY(insert->bind_all(row.ns.to_string(), row.hash, row.size));
        TRY(insert->run());
    }
    return rows;
}

// For put_block, which has no transaction of its own. It must not be called inside one, because
// SQLite does not nest BEGIN; commit_locked calls write_unrecorded_blocks_locked directly for that
// reason.
Result<void> DevService::record_stored_blocks_locked()
{
    auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
    auto written = TRY(write_unrecorded_blocks_locked());
    TRY(transaction.commit());
    m_unrecorded.forget(written);
    return {};
}

}
