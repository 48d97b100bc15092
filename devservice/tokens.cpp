/*
 * Makes the service's tokens and takes them out of a request header. access_token() builds on
 * random_token() and base64url(), token_digest() gives the form to store, and
 * constant_time_equal() compares two strings. Nothing here keeps state between calls, and a
 * getrandom() error travels out through Result.
 */
#include "devservice/tokens.h"

#include <array>
#include <cerrno>
#include <sys/random.h>

#include "core/util/content_hash.h"
#include "core/util/json.h"

namespace drive::dev {

Result<std::string> random_token(std::string_view prefix)
{
    std::array<uint8_t, 32> bytes {};
    size_t filled = 0;
    // getrandom() may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // goes on until all 32 are in.
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::from_errno(errno));
        }
        filled += size_t(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token(prefix);
    for (uint8_t byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

std::string base64url(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through uint8_t keeps a byte above 127 from sign-extending over its neighbours.
        // "Man" becomes "TWFu".
        uint32_t chunk = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        text += alphabet[chunk >> 18];
        text += alphabet[(chunk >> 12) & 63];
        text += alphabet[(chunk >> 6) & 63];
        text += alphabet[chunk & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte left over gives two characters and two give three: "M" becomes "TQ" and "Ma"
    // becomes "TWE".
    if (rest > 0) {
        uint32_t chunk = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            chunk |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        text += alphabet[chunk >> 18];
        text += alphabet[(chunk >> 12) & 63];
        if (rest == 2)
            text += alphabet[(chunk >> 6) & 63];
    }
    return text;
}

Result<std::string> access_token(std::string_view user, std::string_view device, int64_t issued_at_ms, int64_t expires_at_ms)
{
    auto random = TRY(random_token(""));
    std::string signature;
    // Turns the 64 hex digits back into 32 raw bytes.
    for (size_t i = 0; i + 1 < random.size(); i += 2)
        signature += char(std::stoi(random.substr(i, 2), nullptr, 16));
    OrderedJson claims = OrderedJson::object();
    claims["sub"] = std::string(user);
    claims["sid"] = std::string(device);
    claims["iat"] = issued_at_ms / 1000;
    claims["exp"] = expires_at_ms / 1000;
    return "at_" + base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(write_json(claims)) + "." + base64url(signature);
}

std::string token_digest(std::string_view token) { return blake3_of(token).to_hex(); }

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // volatile keeps the compiler from leaving the loop once a difference is known.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | uint8_t(a[i] ^ b[i]);
    return difference == 0;
}

std::string_view bearer_token(std::string_view authorization)
{
    constexpr std::string_view scheme = "Bearer ";
    // The <= also refuses a scheme with no token after it. The returned view points into the
    // argument and lives no longer than its text.
    if (authorization.size() <= scheme.size() || authorization.substr(0, scheme.size()) != scheme)
        return {};
    return authorization.substr(scheme.size());
}

}
