#pragma once

// How the runner reacts to an error: the state and reason bytes it publishes and the class of a
// failed cycle or op.

#include <cstdint>
#include <optional>
#include <string>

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

}
