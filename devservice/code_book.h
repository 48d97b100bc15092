#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive::dev {

// What a signing-in client says about itself; kept with a challenge until the device is made.
struct DeviceRecord {
    std::string name;
    std::string platform;
    std::optional<std::string> app_version;
};

// A sign-in that passed its password and waits for a second factor.
struct Challenge {
    Uuid user;
    std::string account_key; // the normalised e-mail address, for the attempt guard
    std::string email;
    DeviceRecord device;
    std::vector<std::string> methods; // "totp", "email"
    int64_t expires_at = 0;           // Unix milliseconds
};

// The short-lived secrets of second factors, in memory: sign-in challenges (by the digest of
// their token) and mailed codes (by the digest of the code), each mailed code used once. A code
// mailed for a challenge serves only that challenge; one mailed to a signed-in user only that
// user. Thread-safe.
class CodeBook {
public:
    static constexpr int64_t challenge_lifetime_ms = 5 * 60 * 1000;
    static constexpr int64_t code_lifetime_ms = 10 * 60 * 1000;
    static constexpr int64_t resend_after_ms = 60 * 1000;
    static constexpr int max_wrong_codes = 5;

    // The new challenge's token ("mc_" and 64 hex digits).
    Result<std::string> open_challenge(Challenge challenge);
    // The challenge of `token` while it is open.
    std::optional<Challenge> challenge(std::string_view token, int64_t now);
    // Counts a wrong code; the challenge closes after max_wrong_codes of them.
    void count_wrong_code(std::string_view token);
    void close_challenge(std::string_view token);

    // A new code for the challenge (six digits), or the milliseconds until one may be sent again.
    std::expected<std::string, int64_t> mail_challenge_code(std::string_view token, int64_t now);
    // Whether `code` is the challenge's mailed code, still valid; a match uses it up.
    bool take_challenge_code(std::string_view token, std::string_view code, int64_t now);

    // The same for codes mailed to a signed-in user to confirm a sensitive change.
    std::expected<std::string, int64_t> mail_user_code(Uuid const& user, int64_t now);
    bool take_user_code(Uuid const& user, std::string_view code, int64_t now);

private:
    struct MailedCode {
        std::string digest;
        int64_t expires_at = 0;
        int64_t sent_at = 0;
    };
    struct OpenChallenge {
        Challenge challenge;
        int wrong_codes = 0;
        std::optional<MailedCode> mailed;
    };

    static std::expected<std::string, int64_t> mail(std::optional<MailedCode>& slot, int64_t now);
    static bool take(std::optional<MailedCode>& slot, std::string_view code, int64_t now);
    void prune_locked(int64_t now);

    std::mutex m_lock;
    std::unordered_map<std::string, OpenChallenge> m_challenges;            // guarded by m_lock
    std::unordered_map<Uuid, std::optional<MailedCode>> m_user_codes;       // guarded by m_lock
};

}
