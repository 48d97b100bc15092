/*
 * Turns an error into the state shown for the account or the connection. classify_account_error
 * tries its cases in a fixed order and asks account_issue_code in the middle of it.
 */
#include "core/stream/failure_class.h"


namespace drive {

FailureClass classify_account_error(CoreError const& error)
{
    auto const* http = error.http_error();
    std::optional<std::string> ending;
    if (http && http->status == 401)
        ending = http->code;
    else if (error.is(CoreError::Kind::SignedOut))
        ending = error.message();
    if (ending) {
        // The default holds for any other text, including an empty code, so a 401 is never left
        // without a reason.
        SyncReason reason = SyncReason::DeviceRevoked;
        if (*ending == "account_suspended")
            reason = SyncReason::AccountSuspended;
        else if (*ending == "device_wipe")
            reason = SyncReason::DeviceWiped;
        return { FailureKind::SignedOut, reason, {} };
    }
    // After the 401 test, so a 401 with "ip_not_allowed" is SignedOut; before the 426 test, so a
    // 426 with "password_expired" is an AccountIssue.
    if (auto reason = account_issue_code(error))
        return { FailureKind::AccountIssue, *reason, {} };
    if (http && http->status == 426)
        return { FailureKind::UpdateRequired, SyncReason::None, {} };
    return { FailureKind::Offline, SyncReason::None, error.to_string() };
}

std::optional<SyncReason> account_issue_code(CoreError const& error)
{
    auto const* http = error.http_error();
    // Only Http errors carry a code; a SignedOut error whose message reads "ip_not_allowed" gives
    // none.
    if (!http)
        return std::nullopt;
    if (http->code == "mfa_enrollment_required")
        return SyncReason::MfaRequired;
    if (http->code == "password_expired")
        return SyncReason::PasswordExpired;
    if (http->code == "ip_not_allowed")
        return SyncReason::IpNotAllowed;
    if (http->code == "member_suspended")
        return SyncReason::MemberSuspended;
    if (http->code == "organization_suspended")
        return SyncReason::OrganizationSuspended;
    return std::nullopt;
}

}
