#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/account.h"
#include "core/api/http.h"
#include "core/util/result.h"
#include "core/util/time.h"
#include "desktop/session/published_token.h"
#include "desktop/session/secret_store.h"
#include "desktop/session/session_access.h"
#include "desktop/session/session_records.h"

namespace drive {

// The signed-in session in memory; never written as a whole. Holds secrets.
struct SessionCache {
    std::string server; // the API base the session belongs to
    std::string refresh_token;
    std::string user_id;
    std::string device_id;
    std::string access_token; // empty when none was obtained yet
    int64_t expires_at = 0;   // ms since the Unix epoch; 0 when none
};

// Reasons a session ends (the first three are the service's codes), and the reason of
// SignedOut when there is no session at all.
inline constexpr std::string_view end_reason_device_wipe = "device_wipe";
inline constexpr std::string_view end_reason_device_revoked = "device_revoked";
inline constexpr std::string_view end_reason_account_suspended = "account_suspended";
inline constexpr std::string_view end_reason_refresh_failed = "refresh_failed";
inline constexpr std::string_view no_session_reason = "signed_out";

// An access token is renewed this long before it expires.
inline constexpr int64_t token_renewal_margin_ms = 60'000;

// Milliseconds since the Unix epoch.
using WallClock = std::function<int64_t()>;

// `now` plus `seconds`, saturating at the largest signed 64-bit value: the lifetime is
// unsigned 64-bit input from outside.
int64_t expiry_after(int64_t now, uint64_t seconds);

// POST /v1/auth/refresh for the API base with {"refreshToken", "appVersion"}: the service's
// new session, or its CoreError (Http with status and code for any failing status).
Result<ApiSession> request_refresh(HttpTransport& transport, std::string_view api_base, std::string_view version,
    std::string_view refresh_token);

// GET /v1/me with the access token: "device_wipe", "device_revoked" or "account_suspended" when
// the service answers 401 with that code; nothing otherwise, and nothing sent for an empty token.
std::optional<std::string> probe_end_reason(HttpTransport& transport, std::string_view api_base, std::string_view access_token);

// The one keeper of the signed-in session in the process, the TokenSource of every service
// client of the desktop side and what sync asks of the session (SessionAccess). It keeps the
// session in memory, its long-lived part (Stored) through the SecretStore, hands out access
// tokens and refreshes them at most once at a time, 60 s before they expire; it accepts a web
// sign-in and ends the session when the service says the device was wiped or revoked or the
// account suspended.
//
// Locks, in this order: the refresh lock (held across a whole refresh, request included), then
// the cache lock (never held across a request to the service; held across the secret's read,
// write and delete where the cache must agree with it). A usable token is also published for
// token()'s fast path, which takes no lock at all; callers arriving while a refresh is out wait
// for its end together rather than one after another on the refresh lock. The ended callback
// and the update hook each run under their own slot lock, which may be taken while the refresh
// lock is held but never while the cache lock is: they must only start work elsewhere, and
// must not call token, refresh, set_ended_callback or set_update_required_hook.
//
// Beyond the plain algorithm: a refresh that succeeded but could not be saved keeps the new
// tokens in memory (the service has spent the old refresh token) and the save is retried at
// the next token or refresh; a refresh whose session was cleared, ended or replaced while its
// request was out is dropped, so it never brings a signed-out session back.
class SessionStore final : public SessionAccess {
public:
    // `transport` (api_client() in production; never null) carries the session's own calls.
    // Unless "wipe.json" exists in `data_folder`, the stored session is loaded at once.
    SessionStore(std::unique_ptr<SecretStore> secrets, std::filesystem::path data_folder, std::string_view api_base,
        std::string version, std::shared_ptr<HttpTransport> transport, WallClock clock = now_ms);

    SessionStore(SessionStore const&) = delete;
    SessionStore& operator=(SessionStore const&) = delete;

    // Whether a session is held. With none, no wipe marker and a locked credential store that
    // may be asked again, the stored session is loaded first.
    bool has() override;

    // The stored secret as a session without access token: nothing when no secret can be read,
    // it is no valid Stored, or its server is not this API base byte for byte. Deletes nothing.
    std::optional<SessionCache> load_stored();

    // Writes `stored` as the secret. Io.
    Result<void> persist(Stored const& stored);

    // Accepts the web client's sign-in. SignedOut ("device_wipe") while "wipe.json" is at
    // "started" or "acknowledged"; at "deleted" the marker is removed first. Persists the
    // Stored, then holds the session with its access token until now + expiresIn. A failed
    // persist changes nothing.
    Result<void> store(WebSession const& session);

    // Takes over a session known only by its refresh token and refreshes it at once; true when
    // that refresh succeeded (its error is dropped; what it did to the session stays).
    bool adopt(std::string const& refresh_token);

    // The access token held, as it is (possibly empty or expired), or nothing without a
    // session. Never refreshes.
    std::optional<std::string> cached_access_token() const override;

    // A usable access token: the held one while it is more than 60 s from expiry (the fast path
    // takes no lock), otherwise refresh's. SignedOut ("signed_out") without a session.
    Result<std::string> token();

    // A fresh access token in place of `stale` (empty for none). Single-flight: a caller that
    // waited gets the token another caller obtained when it differs from `stale` and is
    // usable. On 401 (any code) and on 403 "account_suspended" the session ends and the result
    // is SignedOut with the reason; on 426 the update hook runs and the error is returned; every
    // other failure is returned and the session kept.
    Result<std::string> refresh(std::string const& stale) override;

    // TokenSource: token().
    Result<std::string> access_token() override { return token(); }

    // Ends the session: for "device_wipe" a wipe marker is written and the secret kept (or, when
    // no marker can be written, the session cleared); for any other reason it is cleared. Then
    // the ended callback gets the reason.
    void end(std::string const& reason) override;

    // Drops the session and writes "wipe.json" at "started" with its refresh token (from memory,
    // else from the stored secret); an existing marker is returned unchanged. Nothing when
    // there is no refresh token or the marker cannot be written.
    std::optional<WipeMarker> begin_wipe();

    // Drops the session, deletes the secret and removes "wipe.json".
    void finish_wipe() override;

    // Sign-out: drops the session and deletes the secret.
    void clear();

    // The signed-in user and device, or nothing without a session.
    std::optional<SessionIdentity> identity() const override;

    // Replaces the callback told the reason each time the session ends.
    void set_ended_callback(std::function<void(std::string const&)> callback);
    // Replaces the hook run when a refresh answers that this client is too old (426).
    void set_update_required_hook(std::function<void()> hook);

    std::string const& api_base() const override { return m_api_base; }
    std::filesystem::path const& data_folder() const { return m_data_folder; }
    // Where the secret lives now ("sessionStorage").
    SessionStorage storage_mode() const { return m_secrets->mode(); }
    SecretStore& secrets() const { return *m_secrets; }

private:
    class RefreshInFlight;

    struct RefreshSnapshot {
        std::string refresh_token;
        std::string access_token;
        uint64_t generation = 0;
    };

    Result<std::string> refresh_single_flight(std::string const& stale, bool accept_current);
    Result<std::string> refresh_holding_lock(std::string const& stale, bool accept_current);
    // The published token when it is usable (and, given `stale`, differs from it).
    std::optional<std::string> published_token(std::string const* stale) const;
    // One request. Nothing when the session changed while it was out and the answer was dropped.
    std::optional<Result<std::string>> refresh_once(RefreshSnapshot const& snapshot);
    // Cache lock held.
    void replace_cache_locked(std::optional<SessionCache> cache);
    // Cache lock held: publishes the cache's token for the fast path (none while unsaved).
    void publish_locked();
    void save_unsaved_locked();
    bool holds_generation(uint64_t generation) const;

    std::unique_ptr<SecretStore> const m_secrets;
    std::filesystem::path const m_data_folder;
    std::string const m_api_base;
    std::string const m_version;
    std::shared_ptr<HttpTransport> const m_transport;
    WallClock const m_clock;

    std::mutex m_refresh_lock; // no data: one refresh at a time; taken before m_cache_lock
    // A round counter shifted left by one; the low bit is the claim of the one refresh that may
    // be out, taken by compare-exchange before m_refresh_lock and given back (with the round
    // counted) after it. Callers that find it taken wait for the round to change.
    std::atomic<uint32_t> m_refresh_state { 0 };

    mutable std::mutex m_cache_lock;
    std::optional<SessionCache> m_cache; // guarded by m_cache_lock
    // Raised whenever the cache is replaced or dropped other than by a refresh's own result.
    uint64_t m_generation = 0; // guarded by m_cache_lock
    // The cache holds refreshed tokens that the secret does not hold yet.
    bool m_unsaved = false; // guarded by m_cache_lock
    // The cache's usable token for the fast path: published under m_cache_lock whenever it
    // changes, read without any lock.
    PublishedToken m_published;

    std::mutex m_ended_lock;
    std::function<void(std::string const&)> m_ended_callback; // guarded by m_ended_lock
    std::mutex m_hook_lock;
    std::function<void()> m_update_required_hook; // guarded by m_hook_lock
};

}
