/*
 * Reads minisign public keys and signatures and checks a message against them with libsodium. The
 * two decoders check the layout and copy fixed-size fields; verify_minisign then compares key ids,
 * checks the signature over the message and finally the global signature over the trusted comment.
 * A failure at any step is returned as an invalid-value error with its own text.
 */
#include "desktop/updater/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace drive {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

CoreError invalid(std::string text) { return CoreError::invalid_value(std::move(text)); }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text)
{
    // Room for the largest possible result: 56 characters give 56 / 4 * 3 + 3 = 45 bytes for the
    // 42 of a public key. The real length is set after decoding.
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    size_t length = 0;
    char const* end = nullptr;
    // No characters are ignored, so callers trim first. Because an end pointer is passed,
    // libsodium can stop early at a foreign character and still succeed; comparing it with the end
    // of the text refuses such input.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The lines of a minisign file without their line ends; blank trailing lines dropped.
std::vector<std::string_view> lines_of(std::string_view text)
{
    // These are views into the given text, so its buffer must outlive them. Blank lines in the
    // middle are kept and count towards the expected number of lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && trim(lines.back()).empty())
        lines.pop_back();
    return lines;
}

std::string hex_id(std::array<uint8_t, 8> const& id)
{
    // minisign prints the key id as a little-endian number.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Goes from the last byte to the first: an id stored as 01 followed by seven zero bytes prints
    // as 0000000000000001.
    for (size_t i = id.size(); i-- > 0;) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

// sodium_init gives 1 when it has already run, so calling this before each check is fine; only a
// negative result is a failure.
bool ensure_sodium() { return sodium_init() >= 0; }

}

// Base64 is undone twice: once for the whole key file and once for the key line inside it.
Result<MinisignPublicKey> decode_update_key(std::string_view base64_key_file)
{
    auto file = base64_decode(trim(base64_key_file));
    if (!file)
        return fail(invalid("the update key is not valid base64"));
    auto lines = lines_of(std::string_view(reinterpret_cast<char const*>(file->data()), file->size()));
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return fail(invalid("the update key is not a minisign public key file"));
    auto key = base64_decode(trim(lines[1]));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which is where the
    // copy offsets 2 and 10 come from.
    if (!key || key->size() != 42)
        return fail(invalid("the update key's key line is not a minisign public key"));
    if ((*key)[0] != 'E' || (*key)[1] != 'd')
        return fail(invalid("the update key is not an Ed25519 minisign key"));
    MinisignPublicKey result;
    std::memcpy(result.key_id.data(), key->data() + 2, 8);
    std::memcpy(result.key.data(), key->data() + 10, 32);
    return result;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view text)
{
    text = trim(text);
    // Declared outside the branch because the text, and the lines cut from it, may point into it
    // until the end of the function.
    std::string decoded;
    // Plain minisign text is recognised by its first line; anything else is taken as the base64
    // form of the whole file.
    if (!text.starts_with(untrusted_prefix)) {
        auto bytes = base64_decode(text);
        if (!bytes)
            return fail(invalid("the signature is neither a minisign signature nor its base64 form"));
        decoded.assign(bytes->begin(), bytes->end());
        text = decoded;
    }
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail(invalid("the signature is not a minisign signature file"));
    auto signature = base64_decode(trim(lines[1]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!signature || signature->size() != 74)
        return fail(invalid("the signature line is not a minisign signature"));
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != 64)
        return fail(invalid("the global signature line is not a minisign signature"));

    MinisignSignature result;
    // "Ed" signs the message itself, "ED" its hash; verify_minisign picks its path by this flag.
    if ((*signature)[0] == 'E' && (*signature)[1] == 'd')
        result.prehashed = false;
    else if ((*signature)[0] == 'E' && (*signature)[1] == 'D')
        result.prehashed = true;
    else
        return fail(invalid("the signature uses an unsupported algorithm"));
    std::memcpy(result.key_id.data(), signature->data() + 2, 8);
    std::memcpy(result.signature.data(), signature->data() + 10, 64);
    // Kept without its prefix but otherwise untrimmed, since the global signature covers these
    // exact bytes.
    result.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::memcpy(result.global_signature.data(), global->data(), 64);
    return result;
}

Result<void> verify_minisign(MinisignPublicKey const& key, MinisignSignature const& signature, std::string_view message)
{
    if (!ensure_sodium())
        return fail(invalid("the signature library could not be initialised"));
    // Checked first so that a package signed with another key gets an error naming both ids
    // instead of a plain mismatch.
    if (key.key_id != signature.key_id)
        return fail(invalid("the package was signed with key " + hex_id(signature.key_id) + ", not with the update key "
            + hex_id(key.key_id)));
    auto const* bytes = reinterpret_cast<unsigned char const*>(message.data());
    int verified = -1;
    if (signature.prehashed) {
        // The prehashed form signs the unkeyed 64-byte BLAKE2b digest, so the full digest size is
        // needed here.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest {};
        crypto_generichash(digest.data(), digest.size(), bytes, message.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), bytes, message.size(), key.key.data());
    }
    if (verified != 0)
        return fail(invalid("the package's signature does not verify with the update key"));

    // The global signature covers the 64 signature bytes followed directly by the trusted comment,
    // which ties the comment to this signature. Changing either makes this check fail.
    std::string global_message(reinterpret_cast<char const*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
            reinterpret_cast<unsigned char const*>(global_message.data()), global_message.size(), key.key.data())
        != 0)
        return fail(invalid("the signature's trusted comment does not verify with the update key"));
    return {};
}

}
