#pragma once

#include <array>
#include <cstdint>

#include "core/fs/beneath.h"
#include "core/fs/fd_io.h"
#include "core/fs/local_metadata.h"
#include "core/fs/unique_fd.h"
#include "core/manifest/content_manifest.h"
#include "core/util/result.h"

// Reading a synced folder's files into the chunker. The primitives that open them beneath the
// drive's folder without following a link live in core/fs and are included here for callers
// that reach them through this header.
namespace drive {

// A ByteSource over an open file with an 8 KiB buffer: a read at least as large as the buffer
// goes straight to the file when nothing is buffered, so large reads cost no extra copy.
class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd)
        : m_fd(fd)
    {
    }
    FileSource(FileSource const&) = delete;
    FileSource& operator=(FileSource const&) = delete;

    Result<size_t> read(std::span<uint8_t> buffer) override;

private:
    int m_fd; // borrowed
    size_t m_position = 0;
    size_t m_filled = 0;
    std::array<uint8_t, 8192> m_buffer;
};

}
