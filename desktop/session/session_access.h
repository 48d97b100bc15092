#pragma once

// What sync asks of the signed-in session: who is signed in and on which server, tokens
// (through TokenSource: the current access token, and a refresh after one was refused), and the
// two ends sync brings about: a session the service ended, and a remote wipe finished. The
// session store implements it; sync holds only this.

#include <optional>
#include <string>

#include "core/api/http.h"

namespace drive {

// Who is signed in on this device.
struct SessionIdentity {
    std::string user_id;
    std::string device_id;

    friend bool operator==(SessionIdentity const&, SessionIdentity const&) = default;
};

class SessionAccess : public TokenSource {
public:
    // Whether a session is held (a stored one may be loaded first).
    virtual bool has() = 0;
    // The signed-in user and device, or nothing without a session.
    virtual std::optional<SessionIdentity> identity() const = 0;
    // The service the session belongs to.
    virtual std::string const& api_base() const = 0;
    // The access token held, as it is (possibly empty or expired), or nothing without a
    // session. Never refreshes.
    virtual std::optional<std::string> cached_access_token() const = 0;
    // Ends the session for the service's reason ("device_wipe", "device_revoked", ...).
    virtual void end(std::string const& reason) = 0;
    // Forgets the session once a remote wipe is done.
    virtual void finish_wipe() = 0;
};

}
