#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive {

// A pull source of bytes.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at most buffer.size() bytes into the front of `buffer`. 0 means the end of the
    // data, or an empty buffer.
    virtual Result<size_t> read(std::span<char> buffer) = 0;
};

// Reads bytes held elsewhere in memory; the bytes must outlive the reader.
class SpanReader final : public ByteReader {
public:
    explicit SpanReader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    Result<size_t> read(std::span<char> buffer) override;
    size_t remaining() const { return m_bytes.size() - m_offset; }
    // Starts over on other bytes.
    void reset(std::string_view bytes)
    {
        m_bytes = bytes;
        m_offset = 0;
    }

private:
    std::string_view m_bytes;
    size_t m_offset = 0;
};

// Appends everything `reader` gives to `out` until a read returns 0; each underlying read
// offers at most `chunk` bytes.
Result<void> read_to_end(ByteReader& reader, std::string& out, size_t chunk = 8192);

}
