#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive::dev {

// A fresh secret: `prefix` followed by 64 lowercase hex digits of 32 bytes from getrandom(2).
Result<std::string> random_token(std::string_view prefix);

// An access token shaped as a JWT, so a web client can read when it expires: "at_" followed by
// three base64url parts, a header {"alg":"none","typ":"JWT"}, the claims {"sub": user, "sid":
// device, "iat", "exp"} (Unix seconds) and 32 random bytes in place of a signature. The claims are
// only information: the service accepts a token by the digest of the whole text, never by
// reading it.
Result<std::string> access_token(std::string_view user, std::string_view device, int64_t issued_at_ms, int64_t expires_at_ms);

// RFC 4648 base64url without padding.
std::string base64url(std::string_view bytes);

// What the database keeps of a token: the BLAKE3 digest as hex, so a copied database file does
// not hand out live sessions.
std::string token_digest(std::string_view token);

// Compares without stopping at the first difference, so the time taken does not tell how much of
// a guess was right.
bool constant_time_equal(std::string_view a, std::string_view b);

// The token of an "Authorization: Bearer <token>" header; empty when the header has another form.
std::string_view bearer_token(std::string_view authorization);

}
