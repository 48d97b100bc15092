#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/engine_scope.h"
#include "core/runner/error_class.h"
#include "core/util/core_error.h"

// How an on-demand drive shows a failure that concerns the connection or the account rather
// than one write, and how long a failed write waits before it is tried again.
namespace drive {

enum class FailureKind : uint8_t {
    SignedOut = 0,
    AccountIssue = 1,
    UpdateRequired = 2,
    Offline = 3,
};

struct FailureClass {
    FailureKind kind = FailureKind::Offline;
    // SignedOut: AccountSuspended, DeviceWiped or DeviceRevoked. AccountIssue: MfaRequired,
    // PasswordExpired, IpNotAllowed, MemberSuspended or OrganizationSuspended. None otherwise.
    SyncReason reason = SyncReason::None;
    std::string message; // Offline: the error's text

    friend bool operator==(FailureClass const&, FailureClass const&) = default;
};

// First match wins: an Http 401 (by its code) or SignedOut (by its reason) ends the session
// ("account_suspended", "device_wipe", anything else: device revoked); an account issue code;
// Http 426; anything else is Offline with the error's text.
FailureClass classify_account_error(CoreError const& error);

// The account issue an Http error's code names, whatever its status: "mfa_enrollment_required",
// "password_expired", "ip_not_allowed", "member_suspended", "organization_suspended".
std::optional<SyncReason> account_issue_code(CoreError const& error);

// A failed write waits retry_delay_ms(attempts + 1) (core/engine/engine_scope.h): 1 s doubled
// per attempt up to 2048 s, then one hour from the 13th attempt on.

}
