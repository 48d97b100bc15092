#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/result.h"

// Minisign signatures, checked with libsodium. Packages are signed with the "ED" algorithm
// (Ed25519 over the BLAKE2b-512 digest of the file), which is what `minisign -S` writes; the
// legacy "Ed" algorithm (Ed25519 over the file itself) is accepted too. Every failure is an
// InvalidValue error whose message is the text users see.
namespace drive {

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id {};
    std::array<uint8_t, 32> key {};
};

struct MinisignSignature {
    bool prehashed = false; // "ED"; false for "Ed"
    std::array<uint8_t, 8> key_id {};
    std::array<uint8_t, 64> signature {};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<uint8_t, 64> global_signature {}; // over `signature` followed by `trusted_comment`
};

// The update key as the build carries it: the base64 text (152 characters) of a minisign
// public key file. White space around it is ignored; its second line is the base64 of the
// 42-byte key ("Ed", key id, Ed25519 key).
Result<MinisignPublicKey> decode_update_key(std::string_view base64_key_file);

// A signature as a manifest carries it: the base64 text of a .minisig file, or that file's
// text itself.
Result<MinisignSignature> decode_minisign_signature(std::string_view text);

// Checks that `signature` was made over `message` by `key`: same key id, valid signature over
// the file (or its digest) and valid global signature over the trusted comment.
Result<void> verify_minisign(MinisignPublicKey const& key, MinisignSignature const& signature, std::string_view message);

}
