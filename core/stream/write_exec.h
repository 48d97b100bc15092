#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/model/node.h"
#include "core/stream/failure_class.h"
#include "core/stream/stream_store.h"
#include "core/stream/stream_writes.h"
#include "core/util/result.h"

// Carrying out one queued write of an on-demand drive against the service: the requests, the
// mirror's record of the answer, and what the worker does with the outbox row afterwards. Runs
// on the worker's thread and takes the database lock only for its own short steps, never across
// a request, so local changes may land while a request runs.
namespace drive {

// The write is finished and its row is gone. `conflicts` is 1 when an upload committed with a
// conflict origin (a conflict copy was made), else 0.
struct WriteDone {
    uint8_t conflicts = 0;
    friend bool operator==(WriteDone const&, WriteDone const&) = default;
};

// The failure concerns the connection or the account, not this write: the worker schedules the
// write again itself and stops running writes for this cycle.
struct WriteFailed {
    FailureClass failure;
    CoreError error;
};

// Or WriteRetry: the write stays queued until its due time, with its message and kind stored.
using WriteOutcome = std::variant<WriteDone, WriteRetry, WriteFailed>;

// Runs `write` (an upload goes to execute_upload). Database and local file errors are returned
// as errors and leave the write as it was; request failures become outcomes through
// write_failure_outcome. A folder's trash waits (the "waiting for the folder" retry) while a
// queued move of another node starts inside it, or the service would trash that node with it.
Result<WriteOutcome> execute_write(StreamStore& store, QueuedWrite const& write);

// What a failed request of a write with `attempts` earlier attempts leads to, first match wins:
// an error that is not a request failure (not Remote, Offline, Http or SignedOut) is returned as
// it is; 507: retry in 15 min, kind quota, the service code as message; an upload refusal:
// retry in 6 h with the refusal's text, kind too_large or not_allowed; 403 "forbidden": retry in
// 15 min, kind read_only; 402: retry in 1 h, kind plan_limit; Offline, SignedOut, 5xx other than
// 507, 401, 408, 429, 426 and the account issue codes: failed with classify_account_error;
// anything else: retry after retry_delay_ms(attempts + 1), kind failed, the error's text.
Result<WriteOutcome> write_failure_outcome(CoreError const& error, int64_t attempts, int64_t now_ms);

// Where the node handed to apply_write_result comes from: the service's answer to the write, or
// the service's state read back after it refused the write (the write's own change never
// happened).
enum class WriteAnswer { Answered, ReadBack };

// Records a finished write in one transaction: deletes the write, takes a change number and
// writes `node` (the service's answer) into the mirror. Without a node, or with one in the
// trash, the item is marked removed. A live node keeps the local name and parent while an update
// of it is still queued, the local size, revision and hash while an upload is, and stays
// removed when it was removed here meanwhile or a trash of it is queued. `second` (a conflict
// copy) is written too. A node whose name cannot be a path name is not mirrored: it counts as
// gone. Writes queued behind an answered write start from the answer (rebase_on_answer).
Result<void> apply_write_result(StreamStore& store, QueuedWrite const& write, std::optional<RemoteNode> const& node,
    std::optional<RemoteNode> const& second = std::nullopt, WriteAnswer answer = WriteAnswer::Answered);

// As apply_write_result, on the connection of a caller that holds the database lock and has
// begun the transaction, so that other records of the same outcome commit with it.
Result<void> record_write_result(sql::Database& db, QueuedWrite const& write, std::optional<RemoteNode> const& node,
    std::optional<RemoteNode> const& second = std::nullopt, WriteAnswer answer = WriteAnswer::Answered);

// The service's current node `id`; none when the service answers 404.
Result<std::optional<RemoteNode>> refetch_node(StreamStore& store, Uuid id);

// The mirror row of a service node.
StreamItem item_from_node(RemoteNode const& node);

// The status of an Http error, 0 for any other error.
uint16_t http_status(CoreError const& error);
bool has_problem_code(CoreError const& error, std::string_view code);

}
