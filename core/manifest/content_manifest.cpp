#include "core/manifest/content_manifest.h"

#include <cstring>
#include <fcntl.h>
#include <memory>

#include "core/manifest/fastcdc.h"
#include "core/manifest/local_file.h"

namespace drive {

namespace {

// Grows on demand up to twice the largest block, so small files never pay for the full window
// and a large one has the window plus room for the next reads: the rest of the fill is moved
// to the front only when the end of the buffer is reached, not after every block.
class Window {
public:
    explicit Window(size_t max_size)
        : m_limit(2 * max_size)
        , m_capacity(std::min<size_t>(m_limit, 128 * 1024))
        , m_bytes(new uint8_t[m_capacity])
    {
    }

    uint8_t const* data() const { return m_bytes.get() + m_start; }
    size_t filled() const { return m_end - m_start; }
    void consume(size_t count) { m_start += count; }

    // Free space at the end, making some when there is none.
    std::span<uint8_t> free_space()
    {
        if (m_end == m_capacity) {
            if (m_capacity < m_limit) {
                size_t capacity = std::min(m_limit, 2 * m_capacity);
                std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
                std::memcpy(bytes.get(), data(), filled());
                m_bytes = std::move(bytes);
                m_capacity = capacity;
            } else {
                std::memmove(m_bytes.get(), data(), filled());
            }
            m_end -= m_start;
            m_start = 0;
        }
        return { m_bytes.get() + m_end, m_capacity - m_end };
    }
    void added(size_t count) { m_end += count; }

private:
    size_t m_limit;
    size_t m_capacity;
    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_start = 0;
    size_t m_end = 0;
};

}

Result<ContentManifest> content_manifest(ByteSource& source, uint64_t min_size, uint64_t avg_size, uint64_t max_size)
{
    auto chunker = TRY(FastCdc::create(min_size, avg_size, max_size));
    Window window(chunker.max_size());
    Blake3Hasher whole;
    ContentManifest manifest;
    bool ended = false;
    while (true) {
        // Cut points depend only on the bytes in the window, so it is always topped up to a
        // full block's worth before cutting, however the source splits its reads.
        while (!ended && window.filled() < chunker.max_size()) {
            size_t count = TRY(source.read(window.free_space()));
            if (count == 0)
                ended = true;
            else
                window.added(count);
        }
        if (window.filled() == 0)
            break;
        std::span<uint8_t const> bytes(window.data(), std::min(window.filled(), chunker.max_size()));
        size_t length = chunker.cut(bytes);
        auto block = bytes.first(length);
        whole.update(block);
        manifest.blocks.push_back(BlockRef { blake3_of(block), manifest.size, uint32_t(length) });
        manifest.size += length;
        window.consume(length);
    }
    manifest.content_hash = whole.finish();
    return manifest;
}

Result<ContentManifest> chunk_and_hash_file(std::string const& path)
{
    auto file = TRY(open_regular_file_at(AT_FDCWD, path));
    FileSource source(file.get());
    return content_manifest(source, chunk_min_size, chunk_avg_size, chunk_max_size);
}

OrderedJson manifest_to_json(ContentManifest const& manifest)
{
    OrderedJson blocks = OrderedJson::array();
    for (auto const& block : manifest.blocks) {
        OrderedJson entry = OrderedJson::object();
        entry["hash"] = block.hash.to_hex();
        entry["offset"] = block.offset;
        entry["size"] = block.size;
        blocks.push_back(std::move(entry));
    }
    OrderedJson value = OrderedJson::object();
    value["contentHash"] = manifest.content_hash.to_hex();
    value["size"] = manifest.size;
    value["blocks"] = std::move(blocks);
    return value;
}

Result<ContentManifest> manifest_from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, "manifest"));
    ContentManifest manifest;
    manifest.content_hash = TRY(parse_content_hash(TRY(fields.string("contentHash"))));
    manifest.size = TRY(fields.uint64("size"));
    auto const* blocks = TRY(fields.required("blocks"));
    if (!blocks->is_array())
        return fail(fields.error("blocks", "is not an array"));
    uint64_t offset = 0;
    for (auto const& item : *blocks) {
        auto block_fields = TRY(JsonFields::of(item, "block"));
        BlockRef block;
        block.hash = TRY(parse_content_hash(TRY(block_fields.string("hash"))));
        block.offset = TRY(block_fields.uint64("offset"));
        uint64_t size = TRY(block_fields.uint64("size"));
        if (size == 0 || size > UINT32_MAX)
            return fail(block_fields.error("size", "is out of range"));
        if (block.offset != offset)
            return fail(block_fields.error("offset", "does not follow the previous block"));
        block.size = uint32_t(size);
        offset += size;
        manifest.blocks.push_back(block);
    }
    if (offset != manifest.size)
        return fail(fields.error("size", "differs from the sum of the block sizes"));
    return manifest;
}

}
