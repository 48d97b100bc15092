#include "desktop/session/session_store.h"

#include <cstdio>
#include <limits>

#include "core/api/problem.h"

namespace drive {

namespace {

// A session whose cache changes under a refresh is looked at again at most this often before
// the refresh gives up with what it has.
constexpr int refresh_attempts = 3;

bool usable(std::string const& access_token, int64_t expires_at, int64_t now)
{
    return !access_token.empty() && now < expires_at - token_renewal_margin_ms;
}

bool usable(SessionCache const& cache, int64_t now) { return usable(cache.access_token, cache.expires_at, now); }

CoreError no_session() { return CoreError::signed_out(std::string(no_session_reason)); }

}

int64_t expiry_after(int64_t now, uint64_t seconds)
{
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    if (now < 0)
        now = 0;
    if (seconds > uint64_t(largest - now) / 1000)
        return largest;
    return now + int64_t(seconds) * 1000;
}

Result<ApiSession> request_refresh(HttpTransport& transport, std::string_view api_base, std::string_view version,
    std::string_view refresh_token)
{
    return refresh_session(transport, api_base, refresh_token, std::string(version));
}

std::optional<std::string> probe_end_reason(HttpTransport& transport, std::string_view api_base, std::string_view access_token)
{
    return get_me(transport, api_base, access_token);
}

SessionStore::SessionStore(std::unique_ptr<SecretStore> secrets, std::filesystem::path data_folder, std::string_view api_base,
    std::string version, std::shared_ptr<HttpTransport> transport, WallClock clock)
    : m_secrets(std::move(secrets))
    , m_data_folder(std::move(data_folder))
    , m_api_base(trim_trailing_slashes(api_base))
    , m_version(std::move(version))
    , m_transport(std::move(transport))
    , m_clock(std::move(clock))
{
    // A pending wipe still needs the secret, but the session it belonged to is over.
    if (!read_wipe_marker(m_data_folder))
        m_cache = load_stored();
}

void SessionStore::replace_cache_locked(std::optional<SessionCache> cache)
{
    m_cache = std::move(cache);
    ++m_generation;
    m_unsaved = false;
    publish_locked();
}

void SessionStore::publish_locked()
{
    if (m_cache && !m_unsaved && !m_cache->access_token.empty())
        m_published.publish(TokenCopy { m_cache->access_token, m_cache->expires_at });
    else
        m_published.publish(std::nullopt);
}

std::optional<std::string> SessionStore::published_token(std::string const* stale) const
{
    auto published = m_published.read();
    if (!published || !usable(published->access_token, published->expires_at, m_clock()))
        return std::nullopt;
    if (stale != nullptr && published->access_token == *stale)
        return std::nullopt;
    return std::move(published->access_token);
}

bool SessionStore::holds_generation(uint64_t generation) const
{
    std::lock_guard lock(m_cache_lock);
    return m_cache && m_generation == generation;
}

std::optional<SessionCache> SessionStore::load_stored()
{
    auto text = m_secrets->read();
    if (!text)
        return std::nullopt;
    auto stored = read_stored(*text);
    if (!stored || stored->server != m_api_base)
        return std::nullopt;
    return SessionCache { std::move(stored->server), std::move(stored->refresh_token), std::move(stored->user_id),
        std::move(stored->device_id), std::string(), 0 };
}

bool SessionStore::has()
{
    std::lock_guard lock(m_cache_lock);
    if (!m_cache && m_secrets->should_retry() && !read_wipe_marker(m_data_folder)) {
        auto loaded = load_stored();
        if (loaded)
            replace_cache_locked(std::move(loaded));
    }
    return m_cache.has_value();
}

Result<void> SessionStore::persist(Stored const& stored)
{
    return m_secrets->write(write_stored(stored));
}

Result<void> SessionStore::store(WebSession const& session)
{
    if (auto marker = read_wipe_marker(m_data_folder)) {
        if (marker->stage != WipeStage::Deleted)
            return fail(CoreError::signed_out(std::string(end_reason_device_wipe)));
        (void)remove_wipe_marker(m_data_folder);
    }
    Stored stored { m_api_base, session.refresh_token, session.user.id, session.device_id };
    // The secret and the cache change together, so a refresh finishing meanwhile cannot leave
    // the one holding another session than the other.
    std::lock_guard lock(m_cache_lock);
    TRY(persist(stored));
    replace_cache_locked(SessionCache { std::move(stored.server), std::move(stored.refresh_token), std::move(stored.user_id),
        std::move(stored.device_id), session.access_token, expiry_after(m_clock(), session.expires_in) });
    return {};
}

bool SessionStore::adopt(std::string const& refresh_token)
{
    {
        std::lock_guard lock(m_cache_lock);
        replace_cache_locked(SessionCache { m_api_base, refresh_token, std::string(), std::string(), std::string(), 0 });
    }
    return refresh(std::string()).has_value();
}

std::optional<std::string> SessionStore::cached_access_token() const
{
    std::lock_guard lock(m_cache_lock);
    if (!m_cache)
        return std::nullopt;
    return m_cache->access_token;
}

Result<std::string> SessionStore::token()
{
    // The fast path reads the published token and takes no lock. An expired token published
    // means a session exists, so the cache lock is needed only without one.
    auto published = m_published.read();
    if (published && usable(published->access_token, published->expires_at, m_clock()))
        return std::move(published->access_token);
    if (!published) {
        std::lock_guard lock(m_cache_lock);
        if (!m_cache)
            return fail(no_session());
    }
    // Any usable token is the answer here, also one held but not saved yet once its save was
    // tried again; so no stale token needs comparing.
    return refresh_single_flight(std::string(), true);
}

Result<std::string> SessionStore::refresh(std::string const& stale)
{
    return refresh_single_flight(stale, false);
}

// The claim of the one refresh that may be out: taken by setting the low bit of the refresh
// state, given back by clearing it and counting the round, which wakes every waiter at once.
class SessionStore::RefreshInFlight {
public:
    RefreshInFlight(std::atomic<uint32_t>& state, uint32_t claimed)
        : m_state(state)
        , m_round(claimed >> 1)
    {
    }
    ~RefreshInFlight()
    {
        m_state.store((m_round + 1) << 1, std::memory_order_release);
        m_state.notify_all();
    }
    RefreshInFlight(RefreshInFlight const&) = delete;
    RefreshInFlight& operator=(RefreshInFlight const&) = delete;

private:
    std::atomic<uint32_t>& m_state;
    uint32_t const m_round;
};

Result<std::string> SessionStore::refresh_single_flight(std::string const& stale, bool accept_current)
{
    // Callers that come while a refresh is out wait for it all together and take its token,
    // instead of queueing on the refresh lock and waking one after another.
    uint32_t state = m_refresh_state.load(std::memory_order_acquire);
    for (;;) {
        if (state & 1) {
            m_refresh_state.wait(state, std::memory_order_acquire);
            if (auto token = published_token(accept_current ? nullptr : &stale))
                return std::move(*token);
            state = m_refresh_state.load(std::memory_order_acquire);
            continue;
        }
        if (m_refresh_state.compare_exchange_weak(state, state | 1, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    RefreshInFlight in_flight(m_refresh_state, state);
    std::lock_guard refresh_guard(m_refresh_lock);
    return refresh_holding_lock(stale, accept_current);
}

void SessionStore::save_unsaved_locked()
{
    Stored stored { m_cache->server, m_cache->refresh_token, m_cache->user_id, m_cache->device_id };
    if (persist(stored)) {
        m_unsaved = false;
        publish_locked();
    }
}

Result<std::string> SessionStore::refresh_holding_lock(std::string const& stale, bool accept_current)
{
    std::optional<Result<std::string>> outcome;
    for (int attempt = 0; attempt < refresh_attempts; ++attempt) {
        RefreshSnapshot snapshot;
        {
            std::lock_guard lock(m_cache_lock);
            if (!m_cache)
                return fail(no_session());
            if (m_unsaved)
                save_unsaved_locked();
            if (usable(*m_cache, m_clock()) && (accept_current || m_cache->access_token != stale))
                return m_cache->access_token;
            snapshot = RefreshSnapshot { m_cache->refresh_token, m_cache->access_token, m_generation };
        }
        outcome = refresh_once(snapshot);
        if (outcome)
            return std::move(*outcome);
    }
    return fail(CoreError::remote("the session kept changing while it was refreshed"));
}

std::optional<Result<std::string>> SessionStore::refresh_once(RefreshSnapshot const& snapshot)
{
    auto answer = request_refresh(*m_transport, m_api_base, m_version, snapshot.refresh_token);
    if (!answer) {
        auto const* http = answer.error().http_error();
        if (http == nullptr)
            return fail(std::move(answer.error()));
        std::optional<std::string> reason;
        if (http->status == 401) {
            if (is_session_ending_code(http->code))
                reason = http->code;
            else
                reason = probe_end_reason(*m_transport, m_api_base, snapshot.access_token)
                             .value_or(std::string(end_reason_refresh_failed));
        } else if (http->status == 403 && http->code == end_reason_account_suspended) {
            reason = std::string(end_reason_account_suspended);
        } else if (http->status == 426) {
            std::lock_guard lock(m_hook_lock);
            if (m_update_required_hook)
                m_update_required_hook();
        }
        if (!reason)
            return fail(std::move(answer.error()));
        // The answer concerns the session the request was made for; one signed in since then
        // is not ended by it.
        if (!holds_generation(snapshot.generation))
            return std::nullopt;
        end(*reason);
        return fail(CoreError::signed_out(*reason));
    }

    Stored stored { m_api_base, answer->refresh_token, answer->user.id.to_string(), answer->device_id.to_string() };
    std::lock_guard lock(m_cache_lock);
    if (!m_cache || m_generation != snapshot.generation)
        return std::nullopt;
    auto saved = persist(stored);
    int64_t const lifetime = answer->expires_in < 0 ? 0 : answer->expires_in;
    *m_cache = SessionCache { std::move(stored.server), std::move(stored.refresh_token), std::move(stored.user_id),
        std::move(stored.device_id), answer->access_token, expiry_after(m_clock(), uint64_t(lifetime)) };
    if (!saved) {
        // The service has spent the old refresh token: forgetting the new one would sign the
        // user out at the next refresh, so it stays in memory and its save is tried again.
        if (!m_unsaved) {
            std::string line = "session refreshed but not saved, keeping it in memory: " + saved.error().to_string() + "\n";
            std::fputs(line.c_str(), stderr);
        }
        m_unsaved = true;
    } else {
        m_unsaved = false;
    }
    publish_locked();
    return m_cache->access_token;
}

void SessionStore::end(std::string const& reason)
{
    if (reason == end_reason_device_wipe) {
        // The wipe still needs the refresh token, so the secret stays while a marker holds it.
        if (!begin_wipe())
            clear();
    } else {
        clear();
    }
    std::lock_guard lock(m_ended_lock);
    if (m_ended_callback)
        m_ended_callback(reason);
}

std::optional<WipeMarker> SessionStore::begin_wipe()
{
    if (auto marker = read_wipe_marker(m_data_folder)) {
        std::lock_guard lock(m_cache_lock);
        replace_cache_locked(std::nullopt);
        return marker;
    }
    std::string refresh_token;
    {
        std::lock_guard lock(m_cache_lock);
        if (m_cache) {
            refresh_token = m_cache->refresh_token;
        } else if (auto stored = load_stored()) {
            refresh_token = std::move(stored->refresh_token);
        } else {
            return std::nullopt;
        }
        replace_cache_locked(std::nullopt);
    }
    WipeMarker marker { m_api_base, std::move(refresh_token), m_clock(), WipeStage::Started };
    if (!write_wipe_marker(marker, m_data_folder))
        return std::nullopt;
    return marker;
}

void SessionStore::finish_wipe()
{
    {
        std::lock_guard lock(m_cache_lock);
        replace_cache_locked(std::nullopt);
    }
    m_secrets->remove();
    (void)remove_wipe_marker(m_data_folder);
}

void SessionStore::clear()
{
    {
        std::lock_guard lock(m_cache_lock);
        replace_cache_locked(std::nullopt);
    }
    m_secrets->remove();
}

std::optional<SessionIdentity> SessionStore::identity() const
{
    std::lock_guard lock(m_cache_lock);
    if (!m_cache)
        return std::nullopt;
    return SessionIdentity { m_cache->user_id, m_cache->device_id };
}

void SessionStore::set_ended_callback(std::function<void(std::string const&)> callback)
{
    std::lock_guard lock(m_ended_lock);
    std::swap(m_ended_callback, callback);
}

void SessionStore::set_update_required_hook(std::function<void()> hook)
{
    std::lock_guard lock(m_hook_lock);
    std::swap(m_update_required_hook, hook);
}

}
