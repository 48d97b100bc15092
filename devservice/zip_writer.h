#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drive::dev {

// Writes a ZIP archive of stored (uncompressed) entries into one string: enough for the
// development service's archive downloads, which never reach the 4 GiB where ZIP64 begins.
// Names are UTF-8 (the archive says so); the caller gives safe relative names.
class ZipWriter {
public:
    // Whether an archive of `entries` entries and `bytes` bytes of content fits without ZIP64.
    static bool fits(uint64_t entries, uint64_t bytes);

    void add(std::string_view name, std::string_view content);
    // The whole archive; the writer is spent afterwards.
    std::string finish();

private:
    std::string m_body;
    std::string m_directory;
    uint64_t m_entries = 0;
};

// The CRC-32 (ISO 3309) of `bytes`, as ZIP records it.
uint32_t crc32_of(std::string_view bytes);

}
