#include "core/stream/stream_worker.h"

#include <algorithm>
#include <unordered_set>

#include "core/api/api_client.h"
#include "core/store/row_codec.h"
#include "core/stream/change_token.h"
#include "core/stream/staged_discards.h"
#include "core/stream/staging.h"
#include "core/stream/stream_merge.h"
#include "core/stream/write_claim.h"
#include "core/stream/write_exec.h"
#include "core/util/time.h"

namespace drive {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds idle_wait { 60'000 };
constexpr milliseconds error_wait { 5'000 };
constexpr milliseconds connection_error_wait { 15'000 };
// No create takes this long between taking in its file and its commit.
constexpr milliseconds stale_incoming_age { 3'600'000 };

std::optional<std::string> read_token(StreamStore& store)
{
    auto token = current_change_token(store);
    if (!token)
        return std::nullopt;
    return std::move(*token);
}

// Asks the file manager to list again when the change position moved (or could be read only
// once of the two times), and while the drive's folder still lacks changes: a projection that
// failed is tried again every cycle, and one that shows everything is left alone.
void announce_changes(StreamWorker& worker, std::optional<std::string> const& before)
{
    auto after = read_token(*worker.start.store);
    if (before == after && !folder_behind(*worker.start.store))
        return;
    if (worker.start.change_callback && *worker.start.change_callback)
        (*worker.start.change_callback)();
}

// Errors of this computer (the database, local files) rather than of a request.
bool is_local_error(CoreError const& error)
{
    return error.is(CoreError::Kind::Database) || error.is(CoreError::Kind::Io);
}

// Brings the mirror up to the service's present: a re-listing when it never had one, then the
// feed page by page. A cursor the service no longer knows (410) leads to one re-listing per
// cycle.
Result<void> pull(StreamStore& store)
{
    auto client = store.drive_api();
    auto const& api = *client;
    auto state = TRY(current_state(store));
    bool relisted = false;
    if (state.cursor == 0 && !state.bootstrapped) {
        TRY(bootstrap_stream(store));
        relisted = true;
    }
    for (;;) {
        state = TRY(current_state(store));
        auto page = api.list_changes(store.root_id(), state.cursor, service_page_size);
        if (!page) {
            if (http_status(page.error()) == 410 && !relisted) {
                TRY(bootstrap_stream(store));
                relisted = true;
                continue;
            }
            return fail(page.error());
        }
        TRY(apply_change_page(store, *page));
        if (!page->has_more)
            return {};
        // A feed that says there is more but does not move on would hold the worker here for good.
        if (page->cursor <= state.cursor)
            return fail(CoreError::remote("the change feed did not move past " + std::to_string(state.cursor)));
    }
}

Result<std::vector<QueuedWrite>> due_writes(StreamStore& store, int64_t now)
{
    auto db = store.lock_stream_db();
    auto* statement = TRY(db->cached("SELECT id, node_id, payload, attempts FROM writes WHERE due_at <= ?1 ORDER BY seq"));
    rows::ResetGuard guard(statement);
    TRY(statement->bind(1, now));
    std::vector<QueuedWrite> due;
    while (TRY(statement->step())) {
        if (auto write = read_queued_write(*statement))
            due.push_back(std::move(*write));
    }
    return due;
}

// A write that is still queued, due, and the first of its node (the file manager may have
// changed the outbox since the due list was read), as it reads now, claimed for carrying out.
struct ClaimedWrite {
    QueuedWrite write;
    WriteClaim claim;
};

Result<std::optional<ClaimedWrite>> claim_if_first_and_due(StreamStore& store, QueuedWrite const& write, bool& hold_node)
{
    auto db = store.lock_stream_db();
    auto* statement = TRY(db->cached("SELECT COUNT(*) FROM writes WHERE id = ?1 AND due_at <= ?2"));
    {
        rows::ResetGuard guard(statement);
        TRY(rows::bind_uuid(*statement, 1, write.id));
        TRY(statement->bind(2, now_ms()));
        if (!TRY(statement->step()) || TRY(statement->column_int64(0)) == 0)
            return std::optional<ClaimedWrite>();
    }
    auto queued = TRY(writes_of_node(*db, write.node_id));
    if (queued.empty() || queued.front().id != write.id) {
        hold_node = true;
        return std::optional<ClaimedWrite>();
    }
    // Its payload as it reads now: a local change may have been merged into it since.
    auto claim = TRY(WriteClaim::take(store, db, queued.front()));
    return std::optional<ClaimedWrite>(ClaimedWrite { queued.front(), std::move(claim) });
}

Result<void> reschedule(StreamStore& store, QueuedWrite const& write, WriteRetry const& retry, bool relist_item)
{
    auto db = store.lock_stream_db();
    auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
    auto* update = TRY(db->cached(
        "UPDATE writes SET due_at = ?2, error = ?3, error_kind = ?4, attempts = attempts + 1 WHERE id = ?1"));
    {
        rows::ResetGuard guard(update);
        TRY(rows::bind_uuid(*update, 1, write.id));
        TRY(update->bind(2, retry.due_at));
        TRY(update->bind(3, std::string_view(retry.message)));
        if (retry.kind)
            TRY(update->bind(4, error_kind_text(*retry.kind)));
        else
            TRY(update->bind_null(4));
        TRY(update->run());
    }
    if (relist_item && retry.kind) {
        // The file manager lists the item again, now with its problem.
        auto change = TRY(next_change(*db));
        auto* stamp = TRY(db->cached("UPDATE items SET change = ?2 WHERE id = ?1"));
        rows::ResetGuard guard(stamp);
        TRY(rows::bind_uuid(*stamp, 1, write.node_id));
        TRY(stamp->bind(2, change));
        TRY(stamp->run());
    }
    return transaction.commit();
}

ErrorKind failure_kind(FailureClass const& failure)
{
    return failure.kind == FailureKind::Offline ? ErrorKind::Offline : ErrorKind::SignedOut;
}

// Runs the due writes in seq order, each only while it is the first of its node; a node whose
// write is put back waits for a later cycle. Stops at a connection or account failure, which it
// returns.
Result<std::optional<FailureClass>> run_due_writes(StreamWorker& worker)
{
    auto& store = *worker.start.store;
    auto due = TRY(due_writes(store, now_ms()));
    std::unordered_set<Uuid> held;
    for (auto const& listed : due) {
        if (held.contains(listed.node_id))
            continue;
        bool hold = false;
        auto claimed = TRY(claim_if_first_and_due(store, listed, hold));
        if (!claimed) {
            if (hold)
                held.insert(listed.node_id);
            continue;
        }
        // The claim ends before the next write, or on the way out of an error as a write whose
        // request may have had its effect; what the file manager queued behind the write
        // meanwhile is settled then.
        auto const& write = claimed->write;
        auto outcome = TRY(execute_write(store, write));
        if (auto const* done = std::get_if<WriteDone>(&outcome)) {
            worker.conflicts += done->conflicts;
            TRY(claimed->claim.release(ClaimEnd::NotDone)); // the write is gone: nothing to settle
        } else if (auto const* retry = std::get_if<WriteRetry>(&outcome)) {
            held.insert(write.node_id);
            TRY(reschedule(store, write, *retry, true));
            // A retry is a refusal of the service, or a write that was not sent at all.
            TRY(claimed->claim.release(ClaimEnd::NotDone));
        } else {
            auto const& failed = std::get<WriteFailed>(outcome);
            auto attempt = uint32_t(std::clamp<int64_t>(write.attempts + 1, 0, INT32_MAX));
            WriteRetry later { now_ms() + retry_delay_ms(attempt), failed.error.to_string(), failure_kind(failed.failure) };
            TRY(reschedule(store, write, later, false));
            // The connection or the account failed: the request may have reached the service.
            TRY(claimed->claim.release(ClaimEnd::Unknown));
            return std::optional<FailureClass>(failed.failure);
        }
    }
    return std::optional<FailureClass>();
}

Result<std::optional<int64_t>> read_earliest_due(StreamStore& store)
{
    auto db = store.lock_stream_db();
    auto* statement = TRY(db->cached("SELECT MIN(due_at) FROM writes"));
    rows::ResetGuard guard(statement);
    if (!TRY(statement->step()))
        return std::optional<int64_t>();
    return statement->column_optional_int64(0);
}

// The earliest due time of a queued write; none for an empty outbox or when it cannot be read.
std::optional<int64_t> earliest_due(StreamStore& store) { return read_earliest_due(store).value_or(std::nullopt); }

// A failure of the connection that retrying soon will not mend and that is no outage either.
bool is_secure_or_protocol_error(CoreError const& error)
{
    return error.is(CoreError::Kind::Tls) || error.is(CoreError::Kind::Protocol);
}

// A request ended by the drive's stop or by a pause of transfers: nothing failed and nothing is
// reported; the stop or the Pause command takes over.
milliseconds cancelled_wait(StreamWorker const& worker)
{
    return worker.start.stop.stop_requested() ? milliseconds(0) : error_wait;
}

milliseconds pull_failure(StreamWorker& worker, CoreError const& error)
{
    if (error.is(CoreError::Kind::Cancelled))
        return cancelled_wait(worker);
    if (http_status(error) == 404) {
        publish_stream_status(worker, SyncState::Removed, SyncReason::AccessRemoved);
        worker.start.stop.request_stop();
        return idle_wait;
    }
    if (is_local_error(error)) {
        publish_stream_status(worker, SyncState::Error, SyncReason::None, error.to_string());
        return error_wait;
    }
    if (is_secure_or_protocol_error(error)) {
        publish_stream_status(worker, SyncState::Error, SyncReason::None, error.to_string());
        return connection_error_wait;
    }
    return publish_failure(worker, classify_account_error(error));
}

// The report at the end of a good cycle, and the wait until the next one.
milliseconds publish_settled(StreamWorker& worker)
{
    auto& store = *worker.start.store;
    auto counts = count_writes(store).value_or(WriteCounts {});
    auto earliest = earliest_due(store);
    auto now = now_ms();
    if (counts.all == 0)
        worker.last_synced_at = format_timestamp(now);
    bool busy = (earliest && *earliest <= now) || store.downloads.load() != 0;
    bool awaiting = !busy && folder_behind(store);
    publish_stream_status(worker, busy || awaiting ? SyncState::Syncing : SyncState::UpToDate, SyncReason::None);
    worker.awaiting_folder = awaiting;
    if (!earliest)
        return idle_wait;
    return milliseconds(std::clamp<int64_t>(*earliest - now, 0, idle_wait.count()));
}

}

bool folder_behind(StreamStore& store)
{
    auto shown = store.shown();
    if (!shown)
        return false;
    auto state = current_state(store);
    return state && (shown->epoch != state->epoch || shown->change < state->change);
}

StreamWorker::StreamWorker(StreamWorkerStart start_record)
    : start(std::move(start_record))
    , labels { start.identity.namespace_id.to_string(), start.organization_id, start.organization_name, start.kind,
        start.folder, start.drive_name }
    , paused(start.initially_paused)
{
}

void publish_stream_status(StreamWorker& worker, SyncState state, SyncReason reason, std::optional<std::string> message)
{
    worker.awaiting_folder = false;
    StreamStatusFigures figures { state, reason, std::move(message), worker.conflicts, worker.last_synced_at };
    auto status = build_stream_status(*worker.start.store, worker.labels, figures, now_ms());
    if (worker.start.status_callback && *worker.start.status_callback)
        (*worker.start.status_callback)(status);
}

milliseconds publish_failure(StreamWorker& worker, FailureClass const& failure)
{
    switch (failure.kind) {
    case FailureKind::SignedOut:
        publish_stream_status(worker, SyncState::SignedOut, failure.reason);
        return milliseconds(60'000);
    case FailureKind::AccountIssue:
        publish_stream_status(worker, SyncState::Paused, failure.reason);
        return milliseconds(300'000);
    case FailureKind::UpdateRequired:
        publish_stream_status(worker, SyncState::Paused, SyncReason::UpdateRequired);
        return milliseconds(300'000);
    case FailureKind::Offline:
        break;
    }
    worker.offline = true;
    publish_stream_status(worker, SyncState::Offline, SyncReason::None);
    return milliseconds(15'000);
}

bool handle_stream_command(StreamWorker& worker, ControlCommand command)
{
    switch (command) {
    case ControlCommand::Wake:
    case ControlCommand::LocalChange:
        return true;
    case ControlCommand::RetryRefresh:
        (void)retry_all_writes(*worker.start.store);
        return true;
    case ControlCommand::Pause:
        worker.paused = true;
        return true;
    case ControlCommand::Resume:
        worker.paused = false;
        (void)retry_all_writes(*worker.start.store);
        return true;
    case ControlCommand::Stop:
        return false;
    }
    return true;
}

milliseconds stream_cycle(StreamWorker& worker)
{
    auto& store = *worker.start.store;
    if (worker.paused) {
        publish_stream_status(worker, SyncState::Paused, SyncReason::User);
        return idle_wait;
    }
    if (!store.api()) {
        publish_stream_status(worker, SyncState::Error, SyncReason::None, "the drive has no service client");
        return idle_wait;
    }
    auto before = read_token(store);
    if (auto pulled = pull(store); !pulled) {
        // Pages committed before the failure still changed the mirror.
        announce_changes(worker, before);
        return pull_failure(worker, pulled.error());
    }
    if (worker.offline)
        (void)retry_all_writes(store);
    worker.offline = false;
    if (auto state = current_state(store))
        worker.start.shared_cursor->store(state->cursor);

    auto written = run_due_writes(worker);
    announce_changes(worker, before);
    if (!written) {
        if (written.error().is(CoreError::Kind::Cancelled))
            return cancelled_wait(worker);
        publish_stream_status(worker, SyncState::Error, SyncReason::None, written.error().to_string());
        return is_secure_or_protocol_error(written.error()) ? connection_error_wait : error_wait;
    }
    if (*written)
        return publish_failure(worker, **written);

    return publish_settled(worker);
}

void run_stream_worker(StreamWorkerStart start)
{
    StreamWorker worker(std::move(start));
    // A process ended between taking in a file and its commit left the file in the stage folder.
    sweep_incoming(worker.start.store->stage(), stale_incoming_age);
    // And staged copies of finished uploads it had not yet deleted.
    sweep_discarded(worker.start.store->stage());
    publish_stream_status(worker, SyncState::Starting, SyncReason::None);
    auto stop = worker.start.stop.get_token();
    milliseconds wait { 0 };
    while (!stop.stop_requested()) {
        // While the folder lags, the wait goes in slices, and the report follows the folder.
        auto slice = worker.awaiting_folder ? std::min(wait, folder_check_interval) : wait;
        auto began = std::chrono::steady_clock::now();
        auto received = worker.start.commands.receive(slice, stop);
        if (received.status == ReceiveStatus::Closed || received.status == ReceiveStatus::Stopped)
            return;
        if (received.status == ReceiveStatus::Timeout && slice < wait) {
            wait -= std::min(wait, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began));
            if (!folder_behind(*worker.start.store)) {
                // Only the report changes: the next cycle keeps its time.
                auto settled = publish_settled(worker);
                wait = std::min(wait, settled);
            }
            continue;
        }
        if (received.status == ReceiveStatus::Command) {
            if (!handle_stream_command(worker, received.command))
                return;
            // Commands that arrived meanwhile are one batch: a Retry or Resume among them is
            // acted on as well, so the user's Retry is never lost behind a wake-up.
            for (;;) {
                auto more = worker.start.commands.try_receive(stop);
                if (more.status != ReceiveStatus::Command)
                    break;
                if (!handle_stream_command(worker, more.command))
                    return;
            }
        }
        wait = stream_cycle(worker);
    }
}

}
