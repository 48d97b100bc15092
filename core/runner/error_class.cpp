/*
 * Turns an error into a class for a whole cycle, or into a decision for one op. Both run through
 * ordered tests where the first match wins, and the op rules fall back on the class only when no
 * special case fits. Nothing here changes the queue or sets a block: the returned value says what
 * to do, and times are counted from the `now` passed in.
 */
#include "core/runner/error_class.h"

#include "core/api/problem_codes.h"
#include "core/api/upload_rejection.h"

namespace drive {

namespace {

// classify_error passes the error's message as the code; text that matches neither code counts as
// a revoked device.
SyncReason signed_out_reason(std::string const& code)
{
    if (code == problem_code::account_suspended)
        return SyncReason::AccountSuspended;
    if (code == problem_code::device_wipe)
        return SyncReason::DeviceWiped;
    return SyncReason::DeviceRevoked;
}

}

std::string error_text(CoreError const& error) { return error.to_string(); }

bool is_transient_error(CoreError const& error)
{
    if (error.is(CoreError::Kind::Offline))
        return true;
    auto const* http = error.http_error();
    if (!http)
        return false;
    // 503 is transient, 507 is not: full storage is classed Other here, and decide_op_failure
    // gives it a block of its own before it looks at the class.
    return http->status == 408 || http->status == 429 || (http->status >= 500 && http->status != 507);
}

bool is_connection_failure(CoreError const& error)
{
    return error.is(CoreError::Kind::Offline) || error.is(CoreError::Kind::Tls) || error.is(CoreError::Kind::Protocol);
}

std::optional<SyncReason> block_reason_for_code(CoreError const& error)
{
    struct Entry {
        std::string_view code;
        SyncReason reason;
    };
    // An entry here settles both reactions: the cycle is classed Blocked with this reason, and a
    // failed op that reaches the class rules is deferred and ends the cycle.
    static constexpr Entry table[] = {
        { problem_code::mfa_enrollment_required, SyncReason::MfaRequired },
        { problem_code::password_expired, SyncReason::PasswordExpired },
        { problem_code::ip_not_allowed, SyncReason::IpNotAllowed },
        { problem_code::member_suspended, SyncReason::MemberSuspended },
        { problem_code::organization_suspended, SyncReason::OrganizationSuspended },
    };
    for (auto const& [code, reason] : table) {
        if (error.has_code(code))
            return reason;
    }
    return std::nullopt;
}

ErrorClass classify_error(CoreError const& error)
{
    if (error.is(CoreError::Kind::Cancelled))
        return { ErrorClassKind::Cancelled, SyncReason::None, {} };
    if (error.is(CoreError::Kind::SignedOut))
        return { ErrorClassKind::SignedOut, signed_out_reason(error.message()), {} };
    // Ahead of the block codes, so a 404 that carries one of them is still Removed.
    if (error.has_status(404))
        return { ErrorClassKind::Removed, SyncReason::None, {} };
    if (auto reason = block_reason_for_code(error))
        return { ErrorClassKind::Blocked, *reason, {} };
    if (error.has_status(426))
        return { ErrorClassKind::UpdateRequired, SyncReason::None, {} };
    if (is_transient_error(error))
        return { ErrorClassKind::Transient, SyncReason::None, error_text(error) };
    return { ErrorClassKind::Other, SyncReason::None, error_text(error) };
}

OpFailure decide_op_failure(CoreError const& error, Op const& op, int64_t now)
{
    auto deferred = [](int64_t at) {
        OpFailure failure;
        failure.queue = OpFailure::Queue::Defer;
        failure.retry_at = at;
        return failure;
    };
    if (error.is(CoreError::Kind::Cancelled)) {
        auto failure = deferred(now);
        failure.ends_cycle = true;
        return failure;
    }
    // All three must hold. A 403 with another code, or for an op that does not write to the
    // service, goes on to the later rules; one with mfa_enrollment_required can end up Blocked.
    // With `now` at 1,000,000 the op is due at 1,900,000, when the block ends too.
    if (error.has_status(403) && error.has_code(problem_code::forbidden) && op_writes_remote(op)) {
        auto failure = deferred(now + block_duration_ms);
        failure.block = BlockedGroup::ReadOnly;
        failure.block_reason = SyncReason::ReadOnly;
        return failure;
    }
    if (error.has_status(507)) {
        auto failure = deferred(now + block_duration_ms);
        failure.block = BlockedGroup::Uploads;
        // A 507 without the member code counts as the general quota.
        failure.block_reason = error.has_code(problem_code::member_quota_exceeded) ? SyncReason::MemberQuotaExceeded
                                                                                    : SyncReason::QuotaExceeded;
        return failure;
    }
    // Only this op waits: no block is set and the cycle goes on, as with the plan limit below.
    if (auto kind = upload_rejection_kind(error)) {
        auto failure = deferred(now + upload_rejection_wait_ms);
        failure.notice = std::string(*kind);
        return failure;
    }
    if (error.has_status(402)) {
        auto failure = deferred(now + plan_limit_wait_ms);
        failure.notice = "plan_limit";
        return failure;
    }
    // The default is RecordFailure, so the cases that return this without replacing it count the
    // attempt.
    OpFailure failure;
    switch (classify_error(error).kind) {
    case ErrorClassKind::Transient:
        failure.ends_cycle = error.is(CoreError::Kind::Offline);
        return failure;
    // A 404 for one op does not end the cycle; it leaves a notice and the other ops still run.
    case ErrorClassKind::Removed:
    case ErrorClassKind::Other:
        // Offline was classed Transient above, so this catches Tls and Protocol.
        if (is_connection_failure(error)) {
            failure.ends_cycle = true;
            return failure;
        }
        failure.notice = error_text(error);
        return failure;
    case ErrorClassKind::SignedOut:
    case ErrorClassKind::Blocked:
    case ErrorClassKind::UpdateRequired:
    case ErrorClassKind::Cancelled:
        // The cause lies outside the op, so its attempt is not counted and it is due as soon as
        // cycles run again.
        failure = deferred(now);
        failure.ends_cycle = true;
        return failure;
    }
    // Each listed kind returns above; only a value outside the enum gets here, and it counts as a
    // plain failed attempt.
    return failure;
}

}
