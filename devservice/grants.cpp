/*
 * Hands out time-limited grants and answers whether one still holds. Issuing a token or opening a
 * session first gives the pruning step a chance to run, then stores the new grant under the same
 * lock. The checks change nothing and judge expiry themselves, so a grant that outlived its hour
 * is refused even before pruning drops it.
 */
#include "devservice/grants.h"

#include "devservice/tokens.h"

namespace drive::dev {

namespace {
// Expired grants are looked for at most this often: a walk over all of them per grant would
// make each grant cost as much as the grants of the last hour.
constexpr int64_t prune_interval_ms = 60 * 1000;
}

// The caller must hold m_lock. An entry goes once expires_at <= now, the same boundary the checks
// use.
void GrantTable::prune_locked(int64_t now)
{
    if (now < m_next_prune_at)
        return;
    m_next_prune_at = now + prune_interval_ms;
    std::erase_if(m_tokens, [now](auto const& entry) { return entry.second.expires_at <= now; });
    std::erase_if(m_sessions, [now](auto const& entry) { return entry.second.expires_at <= now; });
}

Result<std::string> GrantTable::issue_token(Uuid const& ns, bool writable, int64_t now)
{
    auto token = TRY(random_token("tt_"));
    auto digest = token_digest(token);
    std::lock_guard lock(m_lock);
    prune_locked(now);
    // A token issued at 1000 expires at 3601000 and is already refused at that very millisecond.
    m_tokens[std::move(digest)] = Grant { ns, writable, now + lifetime_ms };
    return token;
}

Uuid GrantTable::open_session(Uuid const& ns, int64_t now)
{
    auto session = new_id();
    std::lock_guard lock(m_lock);
    prune_locked(now);
    m_sessions[session] = Grant { ns, true, now + lifetime_ms };
    return session;
}

GrantTable::TokenCheck GrantTable::check_token(std::string_view token, Uuid const& ns, bool write, int64_t now)
{
    auto digest = token_digest(token);
    std::lock_guard lock(m_lock);
    auto found = m_tokens.find(digest);
    if (found == m_tokens.end())
        return TokenCheck::Unknown;
    // Expired is answered only until pruning removes the entry; afterwards the same token is
    // Unknown.
    if (now >= found->second.expires_at)
        return TokenCheck::Expired;
    if (found->second.ns != ns || (write && !found->second.writable))
        return TokenCheck::Forbidden;
    return TokenCheck::Granted;
}

bool GrantTable::session_live(Uuid const& session, Uuid const& ns, int64_t now)
{
    std::lock_guard lock(m_lock);
    auto found = m_sessions.find(session);
    return found != m_sessions.end() && found->second.ns == ns && found->second.expires_at > now;
}

}
