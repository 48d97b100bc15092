// The runner's small pieces on their own: error classes, timestamps, the command channel.

#include <gtest/gtest.h>

#include <thread>

#include "core/runner/control_channel.h"
#include "core/runner/error_class.h"
#include "core/runner/runner_status.h"
#include "core/util/uuid.h"

namespace drive {
namespace {

// Feeds hand-built errors through classify_error and decide_op_failure, fixed instants through
// format_timestamp and commands through a command_channel pair, and compares the results with
// expected values. The two error tests build their HTTP errors with this helper, whose default
// code "x" is left in rows where the status alone has to decide. Their cases are table rows walked
// by one loop, so a new case is a new row. Each channel test makes its own sender and receiver, so
// no queue state carries over between tests.
CoreError http(uint16_t status, std::string code = "x")
{
    return CoreError::http(HttpError { status, std::move(code), {}, nullptr });
}

TEST(ClassifyError, Table)
{
    struct Case {
        CoreError error;
        ErrorClassKind kind;
        // Set only in rows of kind SignedOut or Blocked; the other kinds expect None.
        SyncReason reason;
    };
    // Status and code are weighed together: "password_expired" gives Blocked with a 403 but
    // Removed with a 404. A sign-out text that is not recognised still ends as SignedOut, with
    // DeviceRevoked as its reason.
    std::vector<Case> cases {
        { CoreError::signed_out("device_wipe"), ErrorClassKind::SignedOut, SyncReason::DeviceWiped },
        { CoreError::signed_out("account_suspended"), ErrorClassKind::SignedOut, SyncReason::AccountSuspended },
        { CoreError::signed_out("whatever"), ErrorClassKind::SignedOut, SyncReason::DeviceRevoked },
        // A bare 401 comes only from the block gateway (the API client turns API-host 401s that
        // survive the refresh into SignedOut): an op failure, never the end of the session.
        { http(401, "unauthorized"), ErrorClassKind::Other, SyncReason::None },
        { http(404, "password_expired"), ErrorClassKind::Removed, SyncReason::None },
        { http(403, "password_expired"), ErrorClassKind::Blocked, SyncReason::PasswordExpired },
        { http(403, "mfa_enrollment_required"), ErrorClassKind::Blocked, SyncReason::MfaRequired },
        { http(403, "organization_suspended"), ErrorClassKind::Blocked, SyncReason::OrganizationSuspended },
        { http(403, "forbidden"), ErrorClassKind::Other, SyncReason::None },
        { http(426), ErrorClassKind::UpdateRequired, SyncReason::None },
        { http(503), ErrorClassKind::Transient, SyncReason::None },
        { http(408), ErrorClassKind::Transient, SyncReason::None },
        { http(429), ErrorClassKind::Transient, SyncReason::None },
        { http(507), ErrorClassKind::Other, SyncReason::None },
        { CoreError::offline("no route"), ErrorClassKind::Transient, SyncReason::None },
        { CoreError::io(std::make_error_code(std::errc::permission_denied)), ErrorClassKind::Other, SyncReason::None },
        // A certificate that does not verify is not an outage to wait out; a pause is no failure.
        { CoreError::tls("certificate has expired"), ErrorClassKind::Other, SyncReason::None },
        { CoreError::protocol("unsupported reply"), ErrorClassKind::Other, SyncReason::None },
        { CoreError::cancelled("sync paused"), ErrorClassKind::Cancelled, SyncReason::None },
    };
    for (auto const& entry : cases) {
        auto got = classify_error(entry.error);
        EXPECT_EQ(got.kind, entry.kind) << entry.error.to_string();
        EXPECT_EQ(got.reason, entry.reason) << entry.error.to_string();
        // The message is pinned for these two kinds only; for the others its content is left open.
        if (got.kind == ErrorClassKind::Transient || got.kind == ErrorClassKind::Other) {
            EXPECT_EQ(got.message, entry.error.to_string());
        }
    }
}

TEST(OpFailurePolicy, Table)
{
    // A fixed time handed in as an argument, so the expected wait times are exact sums and not
    // readings of a clock.
    constexpr int64_t now = 1'000'000;
    NodeState file;
    file.id = new_id();
    file.kind = NodeKind::File;
    // Upload and download carry the same file, so the two "forbidden" rows differ only in the op:
    // the upload is deferred as ReadOnly, the download is recorded as a failure.
    Op const upload = ops::Upload { file, std::nullopt };
    Op const download = ops::Download { file };
    using Queue = OpFailure::Queue;
    struct Case {
        char const* name;
        CoreError error;
        Op op;
        // Compared as a whole. Defer rows carry a time, either now or now plus a wait;
        // RecordFailure rows carry 0 there.
        OpFailure expected;
    };
    // The pause, signed out and blocked rows defer to now itself, adding no wait. The blocked row
    // also expects no reason here, although classify_error gives PasswordExpired for the same
    // error.
    std::vector<Case> cases {
        { "pause", CoreError::cancelled("sync paused"), upload, { Queue::Defer, now, {}, SyncReason::None, {}, true } },
        { "forbidden write", http(403, "forbidden"), upload,
            { Queue::Defer, now + block_duration_ms, BlockedGroup::ReadOnly, SyncReason::ReadOnly, {}, false } },
        // A refused read is no reason to hold back writes.
        { "forbidden read", http(403, "forbidden"), download, { Queue::RecordFailure, 0, {}, SyncReason::None, "http 403 forbidden", false } },
        { "quota", http(507, "quota_exceeded"), upload,
            { Queue::Defer, now + block_duration_ms, BlockedGroup::Uploads, SyncReason::QuotaExceeded, {}, false } },
        { "member quota", http(507, "member_quota_exceeded"), upload,
            { Queue::Defer, now + block_duration_ms, BlockedGroup::Uploads, SyncReason::MemberQuotaExceeded, {}, false } },
        { "infected", http(403, "file_infected"), upload, { Queue::Defer, now + upload_rejection_wait_ms, {}, SyncReason::None, "infected", false } },
        { "plan", http(402, "payment_required"), upload, { Queue::Defer, now + plan_limit_wait_ms, {}, SyncReason::None, "plan_limit", false } },
        { "offline", CoreError::offline("no route"), upload, { Queue::RecordFailure, 0, {}, SyncReason::None, {}, true } },
        { "busy service", http(503), upload, { Queue::RecordFailure, 0, {}, SyncReason::None, {}, false } },
        { "tls", CoreError::tls("expired"), upload, { Queue::RecordFailure, 0, {}, SyncReason::None, {}, true } },
        { "other", CoreError::remote("odd"), upload, { Queue::RecordFailure, 0, {}, SyncReason::None, "remote: odd", false } },
        { "signed out", CoreError::signed_out("device_wipe"), upload, { Queue::Defer, now, {}, SyncReason::None, {}, true } },
        { "blocked", http(403, "password_expired"), upload, { Queue::Defer, now, {}, SyncReason::None, {}, true } },
    };
    for (auto const& [name, error, op, expected] : cases)
        EXPECT_EQ(decide_op_failure(error, op, now), expected) << name;
}

TEST(FormatTimestamp, Instants)
{
    EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00.000Z");
    // Needs rounding down, not towards zero: -1 ms is second -1 plus 999 ms, whereas truncation
    // would give second 0 and -1 ms.
    EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59.999Z");
    // Month, day, hour, minute and second are all single digits and the milliseconds are 10, so
    // missing zero padding shows in each field.
    EXPECT_EQ(format_timestamp(1'709'622'489'010), "2024-03-05T07:08:09.010Z");
    // 2000 is divisible by 400 and so a leap year, despite being a century year.
    EXPECT_EQ(format_timestamp(951'782'400'000), "2000-02-29T00:00:00.000Z");
    // The year is padded to four digits as well.
    EXPECT_EQ(format_timestamp(-62'135'596'800'000), "0001-01-01T00:00:00.000Z");
}

TEST(CommandChannel, OrderTimeoutAndClosing)
{
    auto [sender, receiver] = command_channel();
    // Empty but with a sender still alive: the result is Timeout, not Closed.
    EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Timeout);
    // Both handles feed one queue, so commands arrive in the order sent, whichever handle sent
    // them.
    auto copy = sender;
    EXPECT_TRUE(sender.send(ControlCommand::Pause));
    EXPECT_TRUE(copy.send(ControlCommand::Resume));
    auto first = receiver.try_receive();
    EXPECT_EQ(first.status, ReceiveStatus::Command);
    EXPECT_EQ(first.command, ControlCommand::Pause);
    EXPECT_EQ(receiver.try_receive().command, ControlCommand::Resume);

    // Queued commands are still delivered after the last sender is gone; then the channel is closed.
    copy.send(ControlCommand::Stop);
    { auto gone = std::move(copy); }
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.receive(std::nullopt).command, ControlCommand::Stop);
    // There is no time limit, so a channel that missed the loss of its last sender would hang
    // here.
    EXPECT_EQ(receiver.receive(std::nullopt).status, ReceiveStatus::Closed);
}

TEST(CommandChannel, AStopEndsAWaitAndWinsOverQueuedCommands)
{
    auto [sender, receiver] = command_channel();
    std::stop_source stop;
    // The pause makes it likely that the receive below is already waiting. If the stop comes
    // first, the expected status is the same.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    // Without a limit: only the stop can end this wait.
    EXPECT_EQ(receiver.receive(std::nullopt, stop.get_token()).status, ReceiveStatus::Stopped);
    stopper.join();
    EXPECT_TRUE(sender.send(ControlCommand::Wake));
    // The token stays stopped, so this returns Stopped although Wake is queued, and must leave
    // Wake in place.
    EXPECT_EQ(receiver.try_receive(stop.get_token()).status, ReceiveStatus::Stopped);
    // Without the token the earlier stop has no effect, and the command is still there to take.
    EXPECT_EQ(receiver.try_receive().command, ControlCommand::Wake);
}

TEST(CommandChannel, SendFailsOnceTheReceiverIsGone)
{
    auto [sender, receiver] = command_channel();
    // The closure owns the receiver, which therefore goes away with the thread's function.
    std::thread waiter([receiver = std::move(receiver)]() mutable {
        auto received = receiver.receive(std::nullopt);
        EXPECT_EQ(received.command, ControlCommand::Wake);
    });
    // Works in either order: Wake is queued if the thread is not receiving yet.
    EXPECT_TRUE(sender.send(ControlCommand::Wake));
    // Must come before the last send; until the thread has ended, the receiver may still exist and
    // the send could succeed.
    waiter.join();
    EXPECT_FALSE(sender.send(ControlCommand::Wake));
}

}
}
