#pragma once

// What the sync service reads of the signed-in session: whether there is one, who is signed
// in, and the API base it belongs to. The session store provides it in the program.

#include <optional>
#include <string>

namespace drive {

class SessionView {
public:
    virtual ~SessionView() = default;

    // Whether a session is held (loading a stored one first where the store does that).
    virtual bool has() = 0;
    // The signed-in user's id, or nothing without a session.
    virtual std::optional<std::string> user_id() = 0;
    // The API base URL the session store was made with, byte for byte.
    virtual std::string const& api_base() const = 0;
};

}
