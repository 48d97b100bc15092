/*
 * Keeps open sign-in challenges and mailed codes in two maps under one lock. Tokens and codes are
 * looked up or compared by digest, so the plain text exists only in what is returned to the
 * caller. Challenge codes and user codes share mail() and take(), which work on one slot and
 * expect the lock to be held.
 */
#include "devservice/code_book.h"

#include "devservice/passwords.h"
#include "devservice/tokens.h"

namespace drive::dev {

Result<std::string> CodeBook::open_challenge(Challenge challenge)
{
    auto token = TRY(random_token("mc_"));
    std::lock_guard lock(m_lock);
    // Gives the opening time when the challenge expires one lifetime after it: 1,300,000 - 300,000
    // = 1,000,000. Must precede the move below.
    prune_locked(challenge.expires_at - challenge_lifetime_ms);
    m_challenges[token_digest(token)] = OpenChallenge { std::move(challenge), 0, std::nullopt };
    return token;
}

std::optional<Challenge> CodeBook::challenge(std::string_view token, int64_t now)
{
    std::lock_guard lock(m_lock);
    auto it = m_challenges.find(token_digest(token));
    if (it == m_challenges.end())
        return std::nullopt;
    if (it->second.challenge.expires_at <= now) {
        m_challenges.erase(it);
        return std::nullopt;
    }
    return it->second.challenge;
}

void CodeBook::count_wrong_code(std::string_view token)
{
    std::lock_guard lock(m_lock);
    auto it = m_challenges.find(token_digest(token));
    // The fifth wrong code erases the challenge, and its mailed code with it.
    if (it != m_challenges.end() && ++it->second.wrong_codes >= max_wrong_codes)
        m_challenges.erase(it);
}

void CodeBook::close_challenge(std::string_view token)
{
    std::lock_guard lock(m_lock);
    m_challenges.erase(token_digest(token));
}

std::expected<std::string, int64_t> CodeBook::mail(std::optional<MailedCode>& slot, int64_t now)
{
    // Sent 20,000 ms ago, the answer is a wait of 40,000.
    if (slot && now - slot->sent_at < resend_after_ms)
        return std::unexpected(resend_after_ms - (now - slot->sent_at));
    auto code = random_digits(6);
    // Replaces the slot, so an earlier code stops working.
    slot = MailedCode { token_digest(code), now + code_lifetime_ms, now };
    return code;
}

bool CodeBook::take(std::optional<MailedCode>& slot, std::string_view code, int64_t now)
{
    if (!slot || slot->digest.empty() || slot->expires_at <= now)
        return false;
    if (!constant_time_equal(slot->digest, token_digest(code)))
        return false;
    // Spent, but the resend wait still counts from when it was sent.
    slot->digest.clear();
    return true;
}

std::expected<std::string, int64_t> CodeBook::mail_challenge_code(std::string_view token, int64_t now)
{
    std::lock_guard lock(m_lock);
    auto it = m_challenges.find(token_digest(token));
    // Zero means no such challenge; a real wait is at least 1.
    if (it == m_challenges.end())
        return std::unexpected(int64_t(0));
    return mail(it->second.mailed, now);
}

bool CodeBook::take_challenge_code(std::string_view token, std::string_view code, int64_t now)
{
    std::lock_guard lock(m_lock);
    auto it = m_challenges.find(token_digest(token));
    return it != m_challenges.end() && take(it->second.mailed, code, now);
}

std::expected<std::string, int64_t> CodeBook::mail_user_code(Uuid const& user, int64_t now)
{
    std::lock_guard lock(m_lock);
    // The first request creates the user's empty slot.
    return mail(m_user_codes[user], now);
}

bool CodeBook::take_user_code(Uuid const& user, std::string_view code, int64_t now)
{
    std::lock_guard lock(m_lock);
    auto it = m_user_codes.find(user);
    return it != m_user_codes.end() && take(it->second, code, now);
}

void CodeBook::prune_locked(int64_t now)
{
    std::erase_if(m_challenges, [now](auto const& entry) { return entry.second.challenge.expires_at <= now; });
}

}
