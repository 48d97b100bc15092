/*
 * Carries one queued write to the service and records what came of it. execute_write picks a
 * runner by payload type; the folder, update and trash runners look at local state first, send
 * their requests without the database lock, and then finish in one of two ways. A settled write
 * goes through apply_write_result (or bring_back), which deletes the outbox row and updates the
 * mirror in one transaction. An unsettled one goes through write_failure_outcome, which leaves the
 * row alone and tells the worker when or whether to try again. Because local changes can land
 * during a request, record_write_result merges the answer with the writes still queued for the
 * node.
 */
#include "core/stream/write_exec.h"

#include "core/api/api_client.h"
#include "core/api/upload_rejection.h"
#include "core/model/local_path.h"
#include "core/planner/conflict_name.h"
#include "core/store/row_codec.h"
#include "core/stream/local_ops.h"
#include "core/stream/upload_exec.h"
#include "core/stream/write_claim.h"
#include "core/util/time.h"

namespace drive {

namespace {

// Fixed waits that ignore the attempt count, for refusals that repeating soon is unlikely to
// change. Other failures of a write back off through retry_delay_ms instead.
constexpr int64_t quota_delay_ms = 900'000;
constexpr int64_t refusal_delay_ms = 21'600'000;
constexpr int64_t read_only_delay_ms = 900'000;
constexpr int64_t plan_limit_delay_ms = 3'600'000;

// Drops the outbox row alone, without a change number or a mirror update. It fits the case where
// the item has no mirror row left, so there is nothing to record.
Result<void> delete_write_now(StreamStore& store, Uuid write_id)
{
    auto db = store.lock_stream_db();
    TRY(delete_write(*db, write_id));
    return {};
}

// The lock ends with the return, so the copy can be out of date once a request is sent. The
// version sent with the request covers the service's side: a mismatch comes back as 412.
Result<std::optional<StreamItem>> read_item(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    return get_item(*db, id);
}

// These codes count whatever the HTTP status is. A 403 with member_suspended is an account
// failure, while a 403 with forbidden concerns the drive and is handled earlier in
// write_failure_outcome.
bool is_account_code(std::string_view code)
{
    return code == "ip_not_allowed" || code == "password_expired" || code == "member_suspended"
        || code == "organization_suspended" || code == "mfa_enrollment_required";
}

// A request failure that says nothing about the write itself: the connection or the account.
bool concerns_the_account(CoreError const& error)
{
    if (error.is(CoreError::Kind::Offline) || error.is(CoreError::Kind::SignedOut))
        return true;
    auto const* http = error.http_error();
    if (!http)
        return false;
    auto status = http->status;
    return (status >= 500 && status != 507) || status == 401 || status == 408 || status == 429 || status == 426
        || is_account_code(http->code);
}

Result<WriteOutcome> run_create_folder(StreamStore& store, ApiClient const& api, QueuedWrite const& write,
    writes::CreateFolder const& create)
{
    // A parent with writes of its own may not exist on the service yet. Sending the child anyway
    // could get a 404, which below means the node is gone and would remove the new folder locally.
    if (TRY(has_writes(store, create.parent)))
        return waiting_for_folder(now_ms());
    auto ns = store.root_id();
    // The node id is chosen here and stays the same on every resend, which is what lets a repeated
    // create be recognised below by its 409.
    ApiCreateFolder request { write.node_id, create.parent, create.name };
    auto created = api.create_folder(ns, request);
    if (!created && has_problem_code(created.error(), "name_taken")) {
        // One resend under the conflict name. If that is taken too, the error skips the 409 branch
        // below and goes to write_failure_outcome. The new name reaches the mirror with the
        // service's answer.
        request.name = conflict_name(request.name, store.conflict_context());
        created = api.create_folder(ns, request);
    }
    if (created) {
        TRY(apply_write_result(store, write, *created));
        return WriteDone {};
    }
    auto const& error = created.error();
    auto status = http_status(error);
    if (status == 404) {
        TRY(apply_write_result(store, write, std::nullopt));
        return WriteDone {};
    }
    if (status == 409 && !has_problem_code(error, "name_taken")) {
        // The id exists: an earlier create whose answer was lost.
        auto existing = api.get_node(ns, write.node_id);
        if (existing) {
            TRY(apply_write_result(store, write, *existing));
            return WriteDone {};
        }
        // The id is in use but cannot be read, so neither creating nor adopting it works; the item
        // is marked removed rather than tried again.
        if (http_status(existing.error()) == 404) {
            TRY(apply_write_result(store, write, std::nullopt));
            return WriteDone {};
        }
        return write_failure_outcome(existing.error(), write.attempts, now_ms());
    }
    return write_failure_outcome(error, write.attempts, now_ms());
}

Result<WriteOutcome> run_update(StreamStore& store, ApiClient const& api, QueuedWrite const& write, writes::Update const& update)
{
    // A move needs its target folder on the service first. A plain rename has no parent in the
    // payload and never waits here.
    if (update.parent && TRY(has_writes(store, *update.parent)))
        return waiting_for_folder(now_ms());
    auto row = TRY(read_item(store, write.node_id));
    if (!row) {
        TRY(delete_write_now(store, write.id));
        return WriteDone {};
    }
    auto ns = store.root_id();
    // The mirror's version is the precondition of the change. If the service has moved on, it
    // answers 412 instead of overwriting the newer state.
    ApiUpdateNode request { row->version, update.name, update.parent };
    auto updated = api.update_node(ns, write.node_id, request);
    if (!updated && has_problem_code(updated.error(), "name_taken")) {
        // A move without a new name can also collide in its target folder; the conflict name is
        // then built from the item's present name.
        auto name = conflict_name(update.name.value_or(row->name), store.conflict_context());
        // The mirror takes the name before the resend. Should another update be queued behind this
        // one, record_write_result keeps the mirror's name, so it has to be the new one already.
        TRY(set_item_name(store, write.node_id, name));
        request.name = std::move(name);
        updated = api.update_node(ns, write.node_id, request);
    }
    if (updated) {
        TRY(apply_write_result(store, write, *updated));
        return WriteDone {};
    }
    auto const& error = updated.error();
    auto status = http_status(error);
    if (status == 404) {
        TRY(apply_write_result(store, write, std::nullopt));
        return WriteDone {};
    }
    if (status == 412) {
        // Changed on the service meanwhile: its state wins and the local rename or move is dropped.
        auto current = refetch_node(store, write.node_id);
        if (!current)
            return write_failure_outcome(current.error(), write.attempts, now_ms());
        // ReadBack keeps later queued writes from being rebased as if this change had happened. If
        // the node is gone, refetch_node gives an empty optional, which passes straight through
        // and marks the item removed.
        TRY(apply_write_result(store, write, *current, std::nullopt, WriteAnswer::ReadBack));
        return WriteDone {};
    }
    return write_failure_outcome(error, write.attempts, now_ms());
}

// The content changed on the service after the local deletion: the item comes back with it and
// the deletion is dropped.
Result<void> bring_back(StreamStore& store, QueuedWrite const& write, RemoteNode const& node)
{
    // This does not go through record_write_result because that would set the removed mark again
    // for an item deleted here. Here the plain upsert is meant to clear the mark.
    auto db = store.lock_stream_db();
    auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
    TRY(delete_write(*db, write.id));
    auto change = TRY(next_change(*db));
    if (is_valid_name(node.node.name))
        TRY(upsert_item(*db, item_from_node(node), change));
    else
        TRY(mark_item_removed(*db, node.node.id, change));
    return transaction.commit();
}

// A parent chain is never longer than this; a longer walk is a cycle.
constexpr int max_parent_steps = 4096;

// Whether another node's queued move starts inside the folder `id` (as the service holds it):
// the folder's trash would take that node along before its move is sent.
Result<bool> moves_out_pending(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    // The folder ids are collected first so that the cached statement is reset before get_item
    // runs further queries on the same connection.
    std::vector<Uuid> sources;
    {
        auto* statement = TRY(db->cached(
            R"(SELECT id, node_id, payload, attempts FROM writes WHERE node_id != ?1 AND payload LIKE '{"kind":"update"%' ORDER BY seq)"));
        rows::ResetGuard guard(statement);
        TRY(rows::bind_uuid(*statement, 1, id));
        while (TRY(statement->step())) {
            auto queued = read_queued_write(*statement);
            auto const* update = queued ? std::get_if<writes::Update>(&queued->payload) : nullptr;
            // Renames carry no parent and take nothing out of a folder, so they do not hold the
            // trash back.
            if (update && update->parent && update->from_parent)
                sources.push_back(*update->from_parent);
        }
    }
    // Walks up from each source folder through the mirror. With B inside A and a file moved out of
    // B, a trash of A starts at B, steps to its parent A and returns true. A missing row or a root
    // ends the walk.
    for (auto source : sources) {
        std::optional<Uuid> current = source;
        for (int step = 0; current && step < max_parent_steps; ++step) {
            if (*current == id)
                return true;
            auto item = TRY(get_item(*db, *current));
            current = item ? item->parent_id : std::nullopt;
        }
    }
    return false;
}

Result<WriteOutcome> run_trash(StreamStore& store, ApiClient const& api, QueuedWrite const& write, writes::Trash const& trash)
{
    auto row = TRY(read_item(store, write.node_id));
    if (!row) {
        TRY(delete_write_now(store, write.id));
        return WriteDone {};
    }
    // A node moved out of the folder here, whose move waits (for its new folder to reach the
    // service, say), would go to the trash with the folder.
    if (row->kind == NodeKind::Folder && TRY(moves_out_pending(store, write.node_id)))
        return waiting_for_folder(now_ms());
    auto ns = store.root_id();
    int64_t version = row->version;
    // Two calls at most. If the mirror holds version 3 and a rename made it 4, the first call gets
    // 412, the node is read back with the same revision, and the second call is sent with version
    // 4.
    for (int call = 0; call < 2; ++call) {
        auto trashed = api.trash_node(ns, write.node_id, version);
        // A 404 means the goal is already reached, so it ends like a success.
        if (trashed || http_status(trashed.error()) == 404) {
            TRY(apply_write_result(store, write, std::nullopt));
            return WriteDone {};
        }
        if (http_status(trashed.error()) != 412)
            return write_failure_outcome(trashed.error(), write.attempts, now_ms());
        auto current = api.get_node(ns, write.node_id);
        if (!current) {
            if (http_status(current.error()) == 404) {
                TRY(apply_write_result(store, write, std::nullopt));
                return WriteDone {};
            }
            return write_failure_outcome(current.error(), write.attempts, now_ms());
        }
        // Someone else trashed it first. This is checked before the revision, so an item already
        // in the trash is not brought back for having newer content.
        if (current->trashed) {
            TRY(apply_write_result(store, write, std::nullopt));
            return WriteDone {};
        }
        if (current->node.revision_id != trash.base_revision) {
            TRY(bring_back(store, write, *current));
            return WriteDone {};
        }
        // Only the metadata moved on (a rename, say): the same content may still go.
        version = current->node.version;
    }
    // A Remote error passes the kind check in write_failure_outcome and matches none of its
    // special cases, so the trash is queued again with the ordinary growing delay.
    return write_failure_outcome(CoreError::remote("the item kept changing"), write.attempts, now_ms());
}

}

// No HTTP response has status 0, so callers can compare with 404 or 412 without first checking
// that the request got an answer.
uint16_t http_status(CoreError const& error)
{
    auto const* http = error.http_error();
    return http ? http->status : 0;
}

bool has_problem_code(CoreError const& error, std::string_view code)
{
    auto const* http = error.http_error();
    return http && http->code == code;
}

// Sets what the service knows. Local state such as the removed mark is not set here; callers that
// need it apply it after the upsert.
StreamItem item_from_node(RemoteNode const& node)
{
    StreamItem item;
    item.id = node.node.id;
    item.parent_id = node.node.parent_id;
    item.name = node.node.name;
    item.kind = node.node.kind;
    item.size = node.size;
    item.revision_id = node.node.revision_id;
    item.content_hash = node.node.content_hash;
    item.version = node.node.version;
    item.modified_ms = node.modified_at;
    return item;
}

Result<WriteOutcome> write_failure_outcome(CoreError const& error, int64_t attempts, int64_t now)
{
    if (!error.is(CoreError::Kind::Remote) && !error.is(CoreError::Kind::Offline) && !error.is(CoreError::Kind::Http)
        && !error.is(CoreError::Kind::SignedOut))
        return fail(error);
    auto const* http = error.http_error();
    if (http && http->status == 507)
        return WriteRetry { now + quota_delay_ms, http->code, ErrorKind::Quota };
    if (auto refusal = upload_rejection_kind(error))
        return WriteRetry { now + refusal_delay_ms, std::string(*refusal),
            *refusal == "too_large" ? ErrorKind::TooLarge : ErrorKind::NotAllowed };
    // Status and code must both match. A 403 with password_expired passes on to the account check
    // below.
    if (http && http->status == 403 && http->code == "forbidden")
        return WriteRetry { now + read_only_delay_ms, "forbidden", ErrorKind::ReadOnly };
    if (http && http->status == 402)
        return WriteRetry { now + plan_limit_delay_ms, http->code, ErrorKind::PlanLimit };
    // Has to come before the general retry, or an outage would be charged to the write as a failed
    // attempt of its own.
    if (concerns_the_account(error))
        return WriteFailed { classify_account_error(error), error };
    // The first failure has attempts 0 and asks for the delay of attempt 1. The clamp keeps the
    // count within 32 bits before the narrowing cast.
    auto attempt = uint32_t(std::clamp<int64_t>(attempts + 1, 0, INT32_MAX));
    return WriteRetry { now + retry_delay_ms(attempt), error.to_string(), ErrorKind::Failed };
}

Result<WriteOutcome> execute_write(StreamStore& store, QueuedWrite const& write)
{
    auto client = store.drive_api();
    if (!client)
        return fail(CoreError::invalid_value("the drive has no service client"));
    // A reference into client, which stays in scope until the runner has returned.
    auto const& api = *client;
    if (auto const* create = std::get_if<writes::CreateFolder>(&write.payload))
        return run_create_folder(store, api, write, *create);
    if (auto const* upload = std::get_if<writes::Upload>(&write.payload))
        return execute_stream_upload(store, write, *upload);
    if (auto const* update = std::get_if<writes::Update>(&write.payload))
        return run_update(store, api, write, *update);
    // Trash is taken as the one type left; std::get would throw for a new payload type added
    // without a branch above.
    return run_trash(store, api, write, std::get<writes::Trash>(write.payload));
}

Result<void> apply_write_result(StreamStore& store, QueuedWrite const& write, std::optional<RemoteNode> const& node,
    std::optional<RemoteNode> const& second, WriteAnswer answer)
{
    // The lock is held from the start of the transaction to its commit, so no local change can
    // slip between reading the queued writes and storing the merged row.
    auto db = store.lock_stream_db();
    auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
    TRY(record_write_result(*db, write, node, second, answer));
    return transaction.commit();
}

Result<void> record_write_result(sql::Database& db, QueuedWrite const& write, std::optional<RemoteNode> const& node,
    std::optional<RemoteNode> const& second, WriteAnswer answer)
{
    // Deleted first so that writes_of_node below returns just the writes behind this one.
    // Otherwise a finished rename would count as still queued and the mirror's name would win over
    // the answer.
    TRY(delete_write(db, write.id));
    auto change = TRY(next_change(db));
    // A name that cannot be a path name is not mirrored; the node counts as gone.
    bool live = node && !node->trashed && is_valid_name(node->node.name);
    if (live && answer == WriteAnswer::Answered)
        TRY(rebase_on_answer(db, write, *node));
    auto remaining = TRY(writes_of_node(db, write.node_id));
    if (!node) {
        TRY(mark_item_removed(db, write.node_id, change));
    } else if (!live) {
        TRY(mark_item_removed(db, node->node.id, change));
    } else {
        auto row = item_from_node(*node);
        // Read before the upsert, which overwrites the local values and the removed mark needed
        // below.
        auto mirror = TRY(get_item(db, row.id));
        bool trash_queued = false;
        if (mirror) {
            // Each queued write protects the fields it is going to change. When an edit is
            // answered while a rename waits, size, revision and hash come from the answer, and
            // name and parent stay as they are locally.
            for (auto const& queued : remaining) {
                if (std::holds_alternative<writes::Upload>(queued.payload)) {
                    row.size = mirror->size;
                    row.revision_id = mirror->revision_id;
                    row.content_hash = mirror->content_hash;
                } else if (std::holds_alternative<writes::Update>(queued.payload)) {
                    row.name = mirror->name;
                    row.parent_id = mirror->parent_id;
                }
            }
            if (!row.modified_ms)
                row.modified_ms = mirror->modified_ms;
        }
        // Outside the mirror check on purpose: a queued trash counts even when the item has no
        // mirror row.
        for (auto const& queued : remaining)
            trash_queued = trash_queued || std::holds_alternative<writes::Trash>(queued.payload);
        TRY(upsert_item(db, row, change));
        // The upsert clears the removed mark, so an item deleted here must be marked again or it
        // would reappear until its trash is sent.
        if ((mirror && mirror->removed) || trash_queued)
            TRY(mark_item_removed(db, row.id, change));
    }
    // Written without merging, since the queued writes read above belong to the first node. It
    // shares the change number and so appears together with it.
    if (second) {
        if (!second->trashed && is_valid_name(second->node.name))
            TRY(upsert_item(db, item_from_node(*second), change));
        else
            TRY(mark_item_removed(db, second->node.id, change));
    }
    return {};
}

Result<std::optional<RemoteNode>> refetch_node(StreamStore& store, Uuid id)
{
    auto client = store.drive_api();
    if (!client)
        return fail(CoreError::invalid_value("the drive has no service client"));
    auto node = client->get_node(store.root_id(), id);
    if (node)
        return std::optional<RemoteNode>(std::move(*node));
    // Success with an empty optional means the node is gone; an error means its state is unknown.
    // run_update records the first as a removal and leaves the write queued on the second.
    if (http_status(node.error()) == 404)
        return std::optional<RemoteNode>();
    return fail(node.error());
}

}
