/*
 * Copies bytes out of memory through a moving offset, and drains a reader into a string by growing
 * it chunk by chunk and trimming it to what arrived.
 */
#include "core/bandwidth/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace drive {

Result<size_t> SpanReader::read(std::span<char> buffer)
{
    size_t const count = std::min(buffer.size(), remaining());
    if (count > 0)
        std::memcpy(buffer.data(), m_bytes.data() + m_offset, count);
    m_offset += count;
    return count;
}

Result<void> read_to_end(ByteReader& reader, std::string& out, size_t chunk)
{
    // A chunk of 0 would offer an empty buffer, whose 0 result looks like the end of the data.
    chunk = std::max<size_t>(chunk, 1);
    for (;;) {
        size_t const old_size = out.size();
        out.resize(old_size + chunk);
        auto count = reader.read(std::span<char>(out.data() + old_size, chunk));
        if (!count) {
            // Drops only the unfilled chunk; bytes from earlier reads stay in `out`.
            out.resize(old_size);
            return std::unexpected(std::move(count).error());
        }
        out.resize(old_size + *count);
        if (*count == 0)
            return {};
    }
}

}
