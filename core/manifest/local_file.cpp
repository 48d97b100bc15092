/*
 * Serves reads from an open file descriptor through a small buffer that is refilled only once
 * drained, so one call may return fewer bytes than asked for.
 */
#include "core/manifest/local_file.h"

#include <algorithm>
#include <cstring>

namespace drive {

Result<size_t> FileSource::read(std::span<uint8_t> buffer)
{
    if (m_position == m_filled && buffer.size() >= m_buffer.size())
        return read_some(m_fd, buffer);
    if (m_position == m_filled) {
        m_filled = TRY(read_some(m_fd, m_buffer));
        m_position = 0;
    }
    size_t count = std::min(buffer.size(), m_filled - m_position);
    std::memcpy(buffer.data(), m_buffer.data() + m_position, count);
    m_position += count;
    return count;
}

}
