#include "core/runner/error_class.h"

namespace drive {

namespace {

SyncReason signed_out_reason(std::string const& code)
{
    if (code == "account_suspended")
        return SyncReason::AccountSuspended;
    if (code == "device_wipe")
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
    return http->status == 408 || http->status == 429 || (http->status >= 500 && http->status != 507);
}

std::optional<SyncReason> block_reason_for_code(CoreError const& error)
{
    auto const* http = error.http_error();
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

ErrorClass classify_error(CoreError const& error)
{
    if (error.is(CoreError::Kind::SignedOut))
        return { ErrorClassKind::SignedOut, signed_out_reason(error.message()), {} };
    auto const* http = error.http_error();
    if (http && http->status == 404)
        return { ErrorClassKind::Removed, SyncReason::None, {} };
    if (auto reason = block_reason_for_code(error))
        return { ErrorClassKind::Blocked, *reason, {} };
    if (http && http->status == 426)
        return { ErrorClassKind::UpdateRequired, SyncReason::None, {} };
    if (is_transient_error(error))
        return { ErrorClassKind::Transient, SyncReason::None, error_text(error) };
    return { ErrorClassKind::Other, SyncReason::None, error_text(error) };
}

}
