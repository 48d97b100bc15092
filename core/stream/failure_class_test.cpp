/*
 * Table tests for how long a failed write waits and how its error is shown. They cover
 * retry_delay_ms, classify_account_error with account_issue_code, and write_failure_outcome, which
 * either schedules a retry, reports a failure of the account or connection, or hands the error
 * back. The last test takes its expected failure class from classify_account_error, so the meaning
 * of those classes is pinned down only by the test before it.
 */
#include <gtest/gtest.h>

#include "core/model/node.h"
#include "core/stream/failure_class.h"
#include "core/stream/write_exec.h"

namespace drive {
namespace {

// The other two HttpError fields stay empty, so the results here depend on status and code alone.
CoreError http(uint16_t status, std::string code) { return CoreError::http(HttpError { status, std::move(code), {}, {} }); }

TEST(RetryDelay, DoublesFromOneSecondToTheHour)
{
    struct Case {
        uint32_t attempt;
        int64_t delay_ms;
    };
    // Attempt n waits 2^(n-1) seconds: attempt 11 gives 1024 s and attempt 12 gives 2048 s.
    // Attempt 13 would give 4096 s and gets the hour instead. Attempt 0 counts as 1. The entries
    // from 33 on cover counts at which a plain 32-bit shift by n - 1 would no longer be defined.
    Case const cases[] = {
        { 0, 1000 }, { 1, 1000 }, { 2, 2000 }, { 3, 4000 }, { 11, 1'024'000 }, { 12, 2'048'000 },
        { 13, 3'600'000 }, { 33, 3'600'000 }, { 34, 3'600'000 }, { UINT32_MAX, 3'600'000 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(retry_delay_ms(c.attempt), c.delay_ms) << c.attempt;
}

TEST(ClassifyAccountError, FirstMatchWins)
{
    struct Case {
        CoreError error;
        FailureKind kind;
        SyncReason reason;
    };
    // The same code can appear under two statuses: "ip_not_allowed" is SignedOut with 401 and an
    // AccountIssue with 403. The "member_suspended" case uses 423 to show that issue codes are not
    // bound to 403.
    Case const cases[] = {
        { http(401, "account_suspended"), FailureKind::SignedOut, SyncReason::AccountSuspended },
        { http(401, "device_wipe"), FailureKind::SignedOut, SyncReason::DeviceWiped },
        { http(401, "token_expired"), FailureKind::SignedOut, SyncReason::DeviceRevoked },
        // A 401 carrying an account issue code still ends the session.
        { http(401, "ip_not_allowed"), FailureKind::SignedOut, SyncReason::DeviceRevoked },
        { CoreError::signed_out("device_wipe"), FailureKind::SignedOut, SyncReason::DeviceWiped },
        { CoreError::signed_out("refresh_failed"), FailureKind::SignedOut, SyncReason::DeviceRevoked },
        { http(403, "mfa_enrollment_required"), FailureKind::AccountIssue, SyncReason::MfaRequired },
        { http(403, "password_expired"), FailureKind::AccountIssue, SyncReason::PasswordExpired },
        { http(403, "ip_not_allowed"), FailureKind::AccountIssue, SyncReason::IpNotAllowed },
        { http(423, "member_suspended"), FailureKind::AccountIssue, SyncReason::MemberSuspended },
        { http(403, "organization_suspended"), FailureKind::AccountIssue, SyncReason::OrganizationSuspended },
        { http(426, "upgrade_required"), FailureKind::UpdateRequired, SyncReason::None },
        { http(503, "unavailable"), FailureKind::Offline, SyncReason::None },
        { CoreError::offline("connection refused"), FailureKind::Offline, SyncReason::None },
        { CoreError::remote("block gateway refused the grant"), FailureKind::Offline, SyncReason::None },
    };
    for (auto const& c : cases) {
        auto found = classify_account_error(c.error);
        EXPECT_EQ(found.kind, c.kind) << c.error.to_string();
        EXPECT_EQ(found.reason, c.reason) << c.error.to_string();
        // The message is compared for Offline only; for the other kinds this test leaves it open.
        if (c.kind == FailureKind::Offline) {
            EXPECT_EQ(found.message, c.error.to_string());
        }
    }
    // Only the code of an Http error counts: the same text in a SignedOut error names no issue,
    // while a 500 with a known code does.
    EXPECT_FALSE(account_issue_code(CoreError::signed_out("ip_not_allowed")));
    EXPECT_EQ(account_issue_code(http(500, "password_expired")), SyncReason::PasswordExpired);
}

// The failure mapping of every write kind, by the error a request failed with.
TEST(WriteFailureOutcome, MapsEachFailureToItsRetryOrClass)
{
    // A fixed time makes the due times exact: the quota case is due at 1,000,000 + 900,000 =
    // 1,900,000.
    int64_t const now = 1'000'000;
    struct Retry {
        CoreError error;
        int64_t delay;
        std::string message;
        std::optional<ErrorKind> kind;
    };
    // The first six have delays of their own, from 15 minutes to 6 hours, which do not follow the
    // attempt count. The last three fall back to the doubling delay and are stored as Failed with
    // the error's text.
    Retry const retries[] = {
        { http(507, "quota_exceeded"), 900'000, "quota_exceeded", ErrorKind::Quota },
        { http(403, "file_infected"), 21'600'000, "infected", ErrorKind::NotAllowed },
        { http(422, "file_type_too_large"), 21'600'000, "too_large", ErrorKind::TooLarge },
        { http(422, "file_type_blocked"), 21'600'000, "not_allowed", ErrorKind::NotAllowed },
        { http(403, "forbidden"), 900'000, "forbidden", ErrorKind::ReadOnly },
        { http(402, "payment_required"), 3'600'000, "payment_required", ErrorKind::PlanLimit },
        // Attempts 4 → the fifth: 16 s.
        { http(400, "bad_request"), 16'000, "http 400 bad_request", ErrorKind::Failed },
        { http(409, "conflict"), 16'000, "http 409 conflict", ErrorKind::Failed },
        { CoreError::remote("the item kept changing"), 16'000, "remote: the item kept changing", ErrorKind::Failed },
    };
    for (auto const& c : retries) {
        auto outcome = write_failure_outcome(c.error, 4, now);
        ASSERT_TRUE(outcome) << c.error.to_string();
        auto const* retry = std::get_if<WriteRetry>(&*outcome);
        // Has to stop the test here, since the pointer is dereferenced next.
        ASSERT_NE(retry, nullptr) << c.error.to_string();
        EXPECT_EQ(*retry, (WriteRetry { now + c.delay, c.message, c.kind })) << c.error.to_string();
    }
    // These concern the session, the account or the connection rather than the one write, so no
    // retry time comes back. The 403s are told apart from the "forbidden" case above by their
    // codes alone.
    CoreError const failures[] = {
        CoreError::offline("down"), CoreError::signed_out("device_revoked"), http(500, "internal"), http(503, "unavailable"),
        http(401, "unauthorized"), http(408, "timeout"), http(429, "slow_down"), http(426, "upgrade_required"),
        http(403, "ip_not_allowed"), http(403, "password_expired"), http(403, "member_suspended"),
        http(403, "organization_suspended"), http(403, "mfa_enrollment_required"),
    };
    for (auto const& error : failures) {
        auto outcome = write_failure_outcome(error, 0, now);
        ASSERT_TRUE(outcome) << error.to_string();
        auto const* failed = std::get_if<WriteFailed>(&*outcome);
        ASSERT_NE(failed, nullptr) << error.to_string();
        // Compares the whole FailureClass, so the message of the Offline cases is covered too.
        EXPECT_EQ(failed->failure, classify_account_error(error));
    }
    // Errors of this computer are not request failures: they come back as they are.
    for (auto const& error : { CoreError::database(1, "disk I/O error"), CoreError::from_errno(EIO), CoreError::invalid_value("staged file changed") }) {
        auto outcome = write_failure_outcome(error, 0, now);
        ASSERT_FALSE(outcome);
        // The two errors are compared by their text, which has to come through unchanged.
        EXPECT_EQ(outcome.error().to_string(), error.to_string());
    }
}

}
}
