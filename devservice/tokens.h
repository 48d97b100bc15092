#pragma once

#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive::dev {

// A fresh secret: `prefix` followed by 64 lowercase hex digits of 32 bytes from getrandom(2).
Result<std::string> random_token(std::string_view prefix);

// What the database keeps of a token: the BLAKE3 digest as hex, so a copied database file does
// not hand out live sessions.
std::string token_digest(std::string_view token);

// Compares without stopping at the first difference, so the time taken does not tell how much of
// a guess was right.
bool constant_time_equal(std::string_view a, std::string_view b);

// The token of an "Authorization: Bearer <token>" header; empty when the header has another form.
std::string_view bearer_token(std::string_view authorization);

}
