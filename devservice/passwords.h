#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace drive::dev {

// Passwords are kept only as libsodium's crypto_pwhash string (Argon2id, with its salt and
// limits inside), at the interactive limits. Hashing is slow and takes 64 MiB on purpose: call it
// without holding the service's lock.
Result<std::string> hash_password(std::string_view password);

// Whether `password` is the one `stored` was made from. With no stored hash (an unknown account
// or one without a password) it still spends the time of a real check, so the answer's timing
// does not tell which accounts exist, and answers false.
bool password_matches(std::optional<std::string> const& stored, std::string_view password);

// A shared secret for an authenticator app: 20 random bytes.
Result<std::vector<uint8_t>> new_totp_secret();

// The time-based one-time code (RFC 6238 with HMAC-SHA-256, 30-second steps) of `secret` for the
// step `step` (Unix seconds / 30), `digits` long with leading zeros.
std::string totp_code(std::span<uint8_t const> secret, int64_t step, int digits = 6);

// RFC 4648 base32 without padding, as authenticator apps take secrets; decoding ignores case and
// "=" and fails on anything else.
std::string base32_encode(std::span<uint8_t const> bytes);
std::optional<std::vector<uint8_t>> base32_decode(std::string_view text);

// A code of `digits` decimal digits, uniformly random, for mailing.
std::string random_digits(int digits);

}
