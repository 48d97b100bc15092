/*
 * Keeps byte strings under random tokens and hands them out in consecutive parts until the last
 * one removes the entry. No timer runs: expired entries are dropped whenever something is put or
 * taken, under the lock that guards the map.
 */
#include "tests/webclient/harness/waiting_bytes.h"

#include "desktop/platform/host/page_bridge.h"

namespace drive::harness {

WaitingBytes::WaitingBytes(std::chrono::milliseconds limit, size_t part_size)
    : m_limit(limit)
    , m_part_size(part_size == 0 ? default_part_size : part_size)
{
}

std::string WaitingBytes::put(std::string bytes)
{
    // The invoke key's generator: 128 random bits, the same guess-proof size.
    std::string token = make_invoke_key();
    auto now = Clock::now();
    std::lock_guard guard(m_lock);
    drop_expired(now);
    m_answers[token] = Entry { std::make_shared<std::string const>(std::move(bytes)), 0, now + m_limit };
    return token;
}

std::optional<std::string> WaitingBytes::take(std::string_view token, size_t part)
{
    auto now = Clock::now();
    std::lock_guard guard(m_lock);
    drop_expired(now);
    auto found = m_answers.find(std::string(token));
    // Parts must be asked for in order; a repeated or skipped part gets nothing and leaves the
    // entry as it was.
    if (found == m_answers.end() || found->second.next_part != part)
        return std::nullopt;
    auto bytes = found->second.bytes;
    size_t offset = part * m_part_size;
    // With parts of 4 bytes, part 2 of a 10-byte answer starts at 8 and holds 2 bytes.
    std::string piece = offset < bytes->size() ? bytes->substr(offset, m_part_size) : std::string();
    if (part + 1 >= parts_of(bytes->size())) {
        m_answers.erase(found);
    } else {
        found->second.next_part = part + 1;
        // Each part taken renews the full time limit.
        found->second.deadline = now + m_limit;
    }
    return piece;
}

size_t WaitingBytes::size() const
{
    std::lock_guard guard(m_lock);
    return m_answers.size();
}

void WaitingBytes::drop_expired(Clock::time_point now)
{
    std::erase_if(m_answers, [now](auto const& entry) { return entry.second.deadline <= now; });
}

}
