#pragma once

#include <string_view>

// The problem codes of the service's refusals that this client acts on. Compared exactly
// (case-sensitive) with HttpError::code; CoreError::has_code does that.
namespace drive::problem_code {

// 401 codes that end the session at once instead of asking for a refreshed token.
inline constexpr std::string_view device_wipe = "device_wipe";
inline constexpr std::string_view device_revoked = "device_revoked";
inline constexpr std::string_view account_suspended = "account_suspended";

// 403 codes of an account or organization that blocks syncing until the user acts.
inline constexpr std::string_view mfa_enrollment_required = "mfa_enrollment_required";
inline constexpr std::string_view password_expired = "password_expired";
inline constexpr std::string_view ip_not_allowed = "ip_not_allowed";
inline constexpr std::string_view member_suspended = "member_suspended";
inline constexpr std::string_view organization_suspended = "organization_suspended";

// 403: the drive refuses writes from this account.
inline constexpr std::string_view forbidden = "forbidden";
// 507: the storage of the member (rather than of the drive) is full.
inline constexpr std::string_view member_quota_exceeded = "member_quota_exceeded";

// Refusals of an uploaded file's content.
inline constexpr std::string_view file_infected = "file_infected";             // 403
inline constexpr std::string_view file_type_too_large = "file_type_too_large"; // 422
inline constexpr std::string_view file_type_blocked = "file_type_blocked";     // 422

// Answers to a revision commit.
inline constexpr std::string_view retry_upload = "retry_upload"; // the upload session lapsed; send again
inline constexpr std::string_view stale_base = "stale_base";     // the file changed on the service
inline constexpr std::string_view name_taken = "name_taken";     // another item holds the name

}
