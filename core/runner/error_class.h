#pragma once

// How the runner reacts to an error, in one place: the state and reason bytes it publishes, the
// class of a failed cycle, and what one failed op does to the queue, the blocks and the cycle.

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/op.h"
#include "core/util/core_error.h"

namespace drive {

enum class SyncState : uint8_t {
    Starting = 0,
    UpToDate = 1,
    Syncing = 2,
    Paused = 3,
    Offline = 4,
    Error = 5,
    Removed = 6,
    SignedOut = 7,
    NotSynced = 8, // the sync service's row of a drive no worker runs; runners never report it
};

enum class SyncReason : uint8_t {
    User = 0,
    QuotaExceeded = 1,
    MemberQuotaExceeded = 2,
    PlanLimit = 3,
    MfaRequired = 4,
    PasswordExpired = 5,
    IpNotAllowed = 6,
    UpdateRequired = 7,
    DeviceRevoked = 8,
    DeviceWiped = 9,
    AccountSuspended = 10,
    MemberSuspended = 11,
    OrganizationSuspended = 12,
    AccessRemoved = 13,
    ReadOnly = 14,
    None = 255,
};

enum class ErrorClassKind : uint8_t {
    Transient = 0,
    Removed = 1,
    SignedOut = 2,
    Blocked = 3,
    UpdateRequired = 4,
    Other = 5,
    // The work was asked to stop (the drive stopping, a pause): nothing failed, nothing to show.
    Cancelled = 6,
};

struct ErrorClass {
    ErrorClassKind kind = ErrorClassKind::Other;
    SyncReason reason = SyncReason::None; // SignedOut and Blocked only
    std::string message;                  // Transient and Other only

    friend bool operator==(ErrorClass const&, ErrorClass const&) = default;
};

// The session ends only on SignedOut, which the API client gives for an API-host 401 that
// survived its token refresh (or whose code ends the session at once). A bare Http 401 can only
// come from the block gateway, whose grant is simply spent: it is an op failure of class Other.
ErrorClass classify_error(CoreError const& error);
std::optional<SyncReason> block_reason_for_code(CoreError const& error);
std::string error_text(CoreError const& error);
// Offline, or Http 408, 429, or 500 and above except 507.
bool is_transient_error(CoreError const& error);
// A failure of the connection rather than of one request: every further request of the cycle
// would meet it too (Offline, Tls, Protocol).
bool is_connection_failure(CoreError const& error);

// How long a block set by a refusal of the service stands.
inline constexpr int64_t block_duration_ms = 900'000;
// How long an op waits after the service refused its file's content, and after a refusal for the
// account's plan.
inline constexpr int64_t upload_rejection_wait_ms = 21'600'000; // 6 hours
inline constexpr int64_t plan_limit_wait_ms = 3'600'000;        // 1 hour

// Which of the runner's two blocks a failure sets.
enum class BlockedGroup : uint8_t {
    Uploads,  // ops that send file content
    ReadOnly, // ops that write to the service
};

// What the runner does about one op that failed.
struct OpFailure {
    enum class Queue : uint8_t {
        Defer,         // due again at `retry_at`; the attempt does not count
        RecordFailure, // the attempt counts and the queue backs the op off
    };
    Queue queue = Queue::RecordFailure;
    int64_t retry_at = 0; // Defer only
    // A block to set until `retry_at`, with the reason the status shows.
    std::optional<BlockedGroup> block;
    SyncReason block_reason = SyncReason::None;
    // A notice to show for the op's path (after the failure is recorded).
    std::optional<std::string> notice;
    // The cycle ends with the error once the op is dealt with; the rest of the batch goes back.
    bool ends_cycle = false;

    friend bool operator==(OpFailure const&, OpFailure const&) = default;
};

// The failure rules of an op, first match wins:
// - Cancelled: deferred to now, the cycle ends (a stop or pause is under way).
// - Http 403 "forbidden" of a write to the service: the read-only block, deferred to its end.
// - Http 507: the uploads block (member_quota_exceeded or quota_exceeded), deferred to its end.
// - A refusal of the file's content (upload_rejection_kind): its kind as a notice, deferred 6 h.
// - Http 402: notice "plan_limit", deferred 1 h.
// - By class: Transient counts the attempt (Offline also ends the cycle); Tls and Protocol count
//   it and end the cycle without a notice; Removed and Other count it with the error's text as a
//   notice; SignedOut, Blocked and UpdateRequired defer to now and end the cycle, whose error the
//   runner then reacts to.
OpFailure decide_op_failure(CoreError const& error, Op const& op, int64_t now);

}
