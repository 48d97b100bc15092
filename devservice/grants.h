#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive::dev {

// The short-lived grants of the content calls: block gateway tokens (from a manifest or an
// upload plan) and upload sessions (from an upload plan, named again by the commit). Every file
// moved takes one of each, so they live in memory instead of costing each of those calls a
// database write; a restart of the service forgets them, and a client then hears 401 from the
// gateway or "retry_upload" from the commit and asks again, as after an expiry. Tokens are kept
// by their digest only. Expired grants are dropped as new ones are issued. Thread-safe.
class GrantTable {
public:
    static constexpr int64_t lifetime_ms = 3600 * 1000;

    // A new gateway token for `ns`; `writable` lets it store blocks as well as read them.
    Result<std::string> issue_token(Uuid const& ns, bool writable, int64_t now);
    // A new upload session of `ns`.
    Uuid open_session(Uuid const& ns, int64_t now);

    enum class TokenCheck {
        Granted,
        Unknown,
        Expired,
        Forbidden, // another drive's token, or a read token used to write
    };
    TokenCheck check_token(std::string_view token, Uuid const& ns, bool write, int64_t now);
    // Whether `session` was opened for `ns` and has not expired.
    bool session_live(Uuid const& session, Uuid const& ns, int64_t now);

private:
    struct Grant {
        Uuid ns;
        bool writable = false;
        int64_t expires_at = 0;
    };
    void prune_locked(int64_t now);

    std::mutex m_lock;
    std::unordered_map<std::string, Grant> m_tokens;   // guarded by m_lock: by token digest
    std::unordered_map<Uuid, Grant> m_sessions;        // guarded by m_lock
    int64_t m_next_prune_at = 0;                       // guarded by m_lock
};

}
