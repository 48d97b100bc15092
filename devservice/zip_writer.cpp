/*
 * Builds a ZIP archive in memory from two growing strings: add() appends each entry's header and
 * content to the body and a matching record to the directory, and finish() joins them and closes
 * with the end record. Each directory record holds the offset of its entry in the body, so the
 * body has to stay at the very start of the output. Sizes and offsets are 32-bit, so fits() has to
 * hold for the whole archive before entries are added.
 */
#include "devservice/zip_writer.h"

#include <array>
#include <limits>

namespace drive::dev {

namespace {

// Computed at compile time: the remainder of each byte value under the reflected CRC-32
// polynomial, which lets crc32_of() take a byte per step instead of a bit.
constexpr std::array<uint32_t, 256> crc_table = [] {
    std::array<uint32_t, 256> table {};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// ZIP numbers are little-endian, low byte first: 0x04034b50 comes out as 50 4B 03 04, which starts
// with "PK".
void put16(std::string& out, uint32_t value)
{
    out += char(value & 0xFF);
    out += char((value >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

constexpr uint32_t utf8_names = 0x0800;
constexpr uint32_t dos_date_1980 = 0x21; // 1 January 1980: entries carry no time of their own

}

uint32_t crc32_of(std::string_view bytes)
{
    // The register starts as all ones so that leading zero bytes change the result. It is inverted
    // again at the end, so empty input gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : bytes)
        c = crc_table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

bool ZipWriter::fits(uint64_t entries, uint64_t bytes)
{
    // Headers take at most a few hundred bytes an entry; keep well clear of the 32-bit offsets.
    return entries < 0xFFFF && bytes + entries * 1024 < std::numeric_limits<uint32_t>::max();
}

void ZipWriter::add(std::string_view name, std::string_view content)
{
    uint32_t crc = crc32_of(content);
    // Taken before anything is appended, because the directory must point at the start of this
    // entry's header.
    auto offset = uint32_t(m_body.size());
    auto size = uint32_t(content.size());
    put32(m_body, 0x04034b50);
    put16(m_body, 20);
    put16(m_body, utf8_names);
    put16(m_body, 0); // stored
    put16(m_body, 0);
    put16(m_body, dos_date_1980);
    put32(m_body, crc);
    // Compressed and uncompressed size, equal because the content is stored as it is.
    put32(m_body, size);
    put32(m_body, size);
    put16(m_body, uint32_t(name.size()));
    put16(m_body, 0);
    m_body += name;
    m_body += content;

    // The directory repeats the header's values; readers find entries through it, so the two must
    // agree.
    put32(m_directory, 0x02014b50);
    put16(m_directory, 20);
    put16(m_directory, 20);
    put16(m_directory, utf8_names);
    put16(m_directory, 0);
    put16(m_directory, 0);
    put16(m_directory, dos_date_1980);
    put32(m_directory, crc);
    put32(m_directory, size);
    put32(m_directory, size);
    put16(m_directory, uint32_t(name.size()));
    put16(m_directory, 0);
    put16(m_directory, 0);
    put16(m_directory, 0);
    put16(m_directory, 0);
    put32(m_directory, 0);
    put32(m_directory, offset);
    m_directory += name;
    ++m_entries;
}

std::string ZipWriter::finish()
{
    // Both sizes are read before the body is moved out and the directory is appended.
    auto directory_offset = uint32_t(m_body.size());
    auto directory_size = uint32_t(m_directory.size());
    std::string out = std::move(m_body);
    out += m_directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint32_t(m_entries));
    put16(out, uint32_t(m_entries));
    put32(out, directory_size);
    put32(out, directory_offset);
    put16(out, 0);
    m_directory.clear();
    m_entries = 0;
    return out;
}

}
