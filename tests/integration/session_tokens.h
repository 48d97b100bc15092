#pragma once

// A token source for tests that holds one signed-in session and renews it through the service's
// own refresh call, as the session store does: one refresh at a time, the current token handed
// out when another caller already replaced the stale one, and a refused refresh turned into
// SignedOut with the reason the service gives.

#include <memory>
#include <mutex>
#include <string>

#include "core/api/account.h"
#include "core/api/http.h"
#include "core/api/problem.h"

namespace drive::testing {

class SessionTokens final : public TokenSource {
public:
    SessionTokens(std::shared_ptr<HttpTransport> transport, std::string base, std::string access_token,
        std::string refresh_token)
        : m_transport(std::move(transport))
        , m_base(std::move(base))
        , m_access_token(std::move(access_token))
        , m_refresh_token(std::move(refresh_token))
    {
    }

    Result<std::string> access_token() override
    {
        std::lock_guard lock(m_lock);
        return m_access_token;
    }

    Result<std::string> refresh(std::string const& stale) override
    {
        std::lock_guard lock(m_lock);
        if (m_access_token != stale)
            return m_access_token;
        ++m_refreshes;
        auto session = refresh_session(*m_transport, m_base, m_refresh_token, std::nullopt);
        if (!session) {
            auto const* http = session.error().http_error();
            if (!http || http->status != 401)
                return std::unexpected(session.error());
            if (is_session_ending_code(http->code))
                return std::unexpected(CoreError::signed_out(http->code));
            auto reason = get_me(*m_transport, m_base, m_access_token);
            return std::unexpected(CoreError::signed_out(reason.value_or("refresh_failed")));
        }
        m_access_token = session->access_token;
        m_refresh_token = session->refresh_token;
        return m_access_token;
    }

    int refreshes() const
    {
        std::lock_guard lock(m_lock);
        return m_refreshes;
    }
    std::string refresh_token() const
    {
        std::lock_guard lock(m_lock);
        return m_refresh_token;
    }

private:
    std::shared_ptr<HttpTransport> const m_transport;
    std::string const m_base;
    mutable std::mutex m_lock;
    std::string m_access_token;  // guarded by m_lock
    std::string m_refresh_token; // guarded by m_lock
    int m_refreshes = 0;         // guarded by m_lock
};

}
