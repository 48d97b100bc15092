/*
 * Implements a sequence lock: the writer makes the sequence odd, stores the token and makes the
 * sequence even again, while a reader copies the token and keeps the copy only if the sequence was
 * even before and unchanged after. The token's own words need only relaxed order, because the
 * fences and the sequence order them.
 */
#include "desktop/session/published_token.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace drive {

void PublishedToken::publish(std::optional<TokenCopy> const& token)
{
    // No token and a token that is too long take the same path and publish nothing.
    bool const held = token && token->access_token.size() <= capacity;
    uint64_t const sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    // Readers that see any of the stores below also see the odd sequence.
    std::atomic_thread_fence(std::memory_order_release);
    if (held) {
        std::string_view text = token->access_token;
        // A token of 9 bytes fills word 0 and puts one byte, padded with zeros, in word 1. Later
        // words keep old content, which the length keeps readers from using.
        for (size_t index = 0; index * sizeof(uint64_t) < text.size(); ++index) {
            uint64_t word = 0;
            size_t offset = index * sizeof(uint64_t);
            std::memcpy(&word, text.data() + offset, std::min(sizeof word, text.size() - offset));
            m_words[index].store(word, std::memory_order_relaxed);
        }
        m_expires_at.store(token->expires_at, std::memory_order_relaxed);
        // The added one tells an empty token, stored as 1, from nothing published, stored as 0.
        m_stored_length.store(text.size() + 1, std::memory_order_relaxed);
    } else {
        m_stored_length.store(0, std::memory_order_relaxed);
    }
    m_sequence.store(sequence + 2, std::memory_order_release);
}

std::optional<TokenCopy> PublishedToken::read() const
{
    std::string text;
    for (;;) {
        uint64_t const before = m_sequence.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        uint64_t const stored_length = m_stored_length.load(std::memory_order_relaxed);
        int64_t const expires_at = m_expires_at.load(std::memory_order_relaxed);
        // This value is not yet confirmed by the sequence check, so the clamp bounds the resize
        // and the word index.
        size_t const length = stored_length == 0 ? 0 : std::min<uint64_t>(stored_length - 1, capacity);
        text.resize(length);
        for (size_t index = 0; index * sizeof(uint64_t) < length; ++index) {
            uint64_t const word = m_words[index].load(std::memory_order_relaxed);
            size_t offset = index * sizeof(uint64_t);
            std::memcpy(text.data() + offset, &word, std::min(sizeof word, length - offset));
        }
        // The loads above happen before the check below: a publish that overlapped them
        // changed the sequence.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_sequence.load(std::memory_order_relaxed) != before)
            continue;
        if (stored_length == 0)
            return std::nullopt;
        return TokenCopy { std::move(text), expires_at };
    }
}

}
