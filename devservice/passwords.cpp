#include "devservice/passwords.h"

#include <sodium.h>

namespace drive::dev {

namespace {

bool sodium_ready()
{
    // A local static is initialised once even when threads race here. sodium_init gives 0 on
    // success, 1 if it had already run and -1 on failure, hence the test for >= 0.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

// A hash of a password nobody has, checked against when there is no real one.
std::string const& stand_in_hash()
{
    // Computed on first use and then kept, so only the first caller pays for the extra hash. A
    // failure is kept too, as an empty string, which password_matches answers with false.
    static std::string const hash = [] {
        char text[crypto_pwhash_STRBYTES] {};
        if (!sodium_ready()
            || crypto_pwhash_str(text, "no such account", 15, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                   crypto_pwhash_MEMLIMIT_INTERACTIVE)
                != 0)
            return std::string();
        return std::string(text);
    }();
    return hash;
}

constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}

Result<std::string> hash_password(std::string_view password)
{
    if (!sodium_ready())
        return fail(CoreError::invalid_value("libsodium could not start"));
    char text[crypto_pwhash_STRBYTES] {};
    if (crypto_pwhash_str(text, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        return fail(CoreError::invalid_value("out of memory while hashing a password"));
    return std::string(text);
}

bool password_matches(std::optional<std::string> const& stored, std::string_view password)
{
    if (!sodium_ready())
        return false;
    // An empty stored string counts as no password, just like a missing one.
    bool const real = stored && !stored->empty();
    std::string const& hash = real ? *stored : stand_in_hash();
    if (hash.empty())
        return false;
    bool const matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    return real && matches;
}

Result<std::vector<uint8_t>> new_totp_secret()
{
    if (!sodium_ready())
        return fail(CoreError::invalid_value("libsodium could not start"));
    std::vector<uint8_t> secret(20);
    randombytes_buf(secret.data(), secret.size());
    return secret;
}

std::string totp_code(std::span<uint8_t const> secret, int64_t step, int digits)
{
    (void)sodium_ready();
    uint8_t counter[8];
    // Writes the step as eight bytes, highest first: step 258 (0x0102) ends in the bytes 1, 2.
    for (int i = 7; i >= 0; --i) {
        counter[i] = uint8_t(step & 0xff);
        step >>= 8;
    }
    crypto_auth_hmacsha256_state state;
    uint8_t mac[crypto_auth_hmacsha256_BYTES];
    // The multi-part calls take a key of any length, which the 20-byte secrets need; the one-shot
    // call wants a fixed 32 bytes.
    crypto_auth_hmacsha256_init(&state, secret.data(), secret.size());
    crypto_auth_hmacsha256_update(&state, counter, sizeof counter);
    crypto_auth_hmacsha256_final(&state, mac);
    // The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end
    // at index 18 at most, inside the 32-byte MAC.
    size_t offset = mac[sizeof mac - 1] & 0x0f;
    // Masking the top bit keeps the value below 2^31.
    uint32_t value = (uint32_t(mac[offset] & 0x7f) << 24) | (uint32_t(mac[offset + 1]) << 16)
        | (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
    // Powers of ten fit in 32 bits up to 10^9, so digits must not exceed 9.
    uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    std::string code = std::to_string(value % modulus);
    // Pads on the left: a remainder of 4821 with six digits becomes "004821".
    return std::string(size_t(digits) - std::min(code.size(), size_t(digits)), '0') + code;
}

std::string base32_encode(std::span<uint8_t const> bytes)
{
    std::string text;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            text += base32_alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Fills the last group with zero bits on the right. The single byte 0xff gives 31 ('7') and
    // leaves three bits, which become 11100, or 28 ('4'), so the text is "74".
    if (bits > 0)
        text += base32_alphabet[(buffer << (5 - bits)) & 31];
    return text;
}

std::optional<std::vector<uint8_t>> base32_decode(std::string_view text)
{
    std::vector<uint8_t> bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            continue;
        char upper = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        // The search stops at 32 characters, so the array's terminating null is never taken for a
        // digit.
        auto const* found = std::char_traits<char>::find(base32_alphabet, 32, upper);
        if (!found)
            return std::nullopt;
        buffer = (buffer << 5) | uint32_t(found - base32_alphabet);
        bits += 5;
        if (bits >= 8) {
            bytes.push_back(uint8_t((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    // Fewer than eight leftover bits are dropped: "74" carries ten bits, which give 0xff and two
    // padding bits.
    return bytes;
}

std::string random_digits(int digits)
{
    (void)sodium_ready();
    std::string code;
    // randombytes_uniform avoids the bias that a plain remainder of a random byte would have.
    for (int i = 0; i < digits; ++i)
        code += char('0' + randombytes_uniform(10));
    return code;
}

}
