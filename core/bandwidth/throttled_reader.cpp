/*
 * Sends every read through the same steps: a grant from the limiter, a read of at most that size,
 * then the record of what came. ThrottledBody sets a byte budget in front of that path.
 */
#include "core/bandwidth/throttled_reader.h"

#include <algorithm>

namespace drive {

ThrottledReader::ThrottledReader(ByteReader& inner, std::shared_ptr<Limiter> limiter, std::string key, Direction direction,
    std::stop_token cancel)
    : m_inner(inner)
    , m_limiter(std::move(limiter))
    , m_key(std::move(key))
    , m_direction(direction)
    , m_cancel(std::move(cancel))
{
}

Result<size_t> ThrottledReader::read(std::span<char> buffer)
{
    if (buffer.empty())
        return 0;
    size_t const grant = TRY(m_limiter->acquire(m_key, m_direction, buffer.size(), m_cancel));
    size_t const count = TRY(m_inner.read(buffer.first(std::min(grant, buffer.size()))));
    m_limiter->record(m_key, m_direction, count);
    return count;
}

ThrottledBody::ThrottledBody(ByteReader& inner, std::string key, std::shared_ptr<Limiter> limiter, Direction direction, uint64_t limit,
    std::stop_token cancel)
    : m_reader(inner, std::move(limiter), std::move(key), direction, std::move(cancel))
    , m_remaining(limit)
{
}

Result<size_t> ThrottledBody::read(std::span<char> buffer)
{
    if (m_remaining == 0 || buffer.empty())
        return 0;
    // The smaller value is picked in 64 bits, so a budget too large for size_t is not cut short
    // before the comparison.
    size_t const allowed = static_cast<size_t>(std::min<uint64_t>(buffer.size(), m_remaining));
    size_t const count = TRY(m_reader.read(buffer.first(allowed)));
    // A failed read has returned above, so it costs no budget.
    m_remaining -= count;
    return count;
}

}
