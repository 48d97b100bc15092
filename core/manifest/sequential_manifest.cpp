#include "core/manifest/sequential_manifest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/manifest/fastcdc.h"

namespace drive {

Result<ContentManifest> sequential_content_manifest(ByteSource& source, uint64_t min_size, uint64_t avg_size,
    uint64_t max_size)
{
    auto chunker = TRY(FastCdc::create(min_size, avg_size, max_size));
    size_t const window = chunker.max_size();
    size_t const limit = 2 * window;
    // Grown on demand up to the limit, so a small file never pays for the whole window.
    std::vector<uint8_t> buffer;
    size_t filled = 0;
    size_t start = 0; // the first byte not cut yet
    bool ended = false;
    ContentManifest manifest;
    Blake3Hasher whole;
    while (true) {
        // Cut while a whole window lies ahead; at the end of the content, cut what is left.
        while (filled - start >= window || (ended && filled > start)) {
            std::span<uint8_t const> bytes(buffer.data() + start, std::min(filled - start, window));
            size_t length = chunker.cut(bytes);
            auto block = bytes.first(length);
            whole.update(block);
            manifest.blocks.push_back(BlockRef { blake3_of(block), manifest.size, uint32_t(length) });
            manifest.size += length;
            start += length;
        }
        if (ended)
            break;
        // What is not cut yet moves to the front (less than a window), then the rest is read.
        if (start > 0) {
            std::memmove(buffer.data(), buffer.data() + start, filled - start);
            filled -= start;
            start = 0;
        }
        while (filled < limit) {
            if (filled == buffer.size())
                buffer.resize(std::min(limit, std::max<size_t>(128 * 1024, 2 * buffer.size())));
            size_t count = TRY(source.read(std::span<uint8_t>(buffer.data() + filled, buffer.size() - filled)));
            if (count == 0) {
                ended = true;
                break;
            }
            filled += count;
        }
    }
    manifest.content_hash = whole.finish();
    return manifest;
}

}
