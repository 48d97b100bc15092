#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/manifest/block_sizes.h"
#include "core/util/content_hash.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// One content-defined block.
struct BlockRef {
    ContentHash hash;  // BLAKE3 of the block's bytes
    uint64_t offset = 0;
    uint32_t size = 0;

    friend bool operator==(BlockRef const&, BlockRef const&) = default;
};

// A file's content as the service stores it. The blocks are in content order, the first at
// offset 0, each next one right after the previous, their sizes adding up to `size`; every
// block but the last is at least the minimum size, none is longer than the maximum.
struct ContentManifest {
    ContentHash content_hash; // BLAKE3 of the whole content as it was read
    uint64_t size = 0;
    std::vector<BlockRef> blocks;

    friend bool operator==(ContentManifest const&, ContentManifest const&) = default;
};

// {"contentHash", "size", "blocks": [{"hash", "offset", "size"}, ...]}, digests as 64 lowercase
// hex digits.
OrderedJson manifest_to_json(ContentManifest const& manifest);
// Reads that form back; fails with Serialization (InvalidHash for a bad digest). The layout
// invariants are checked too, since a manifest that does not add up names the wrong bytes.
Result<ContentManifest> manifest_from_json(Json const& value);

// Bytes read front to back. Implementations may return fewer bytes than asked for.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to buffer.size() bytes (buffer is never empty); 0 means the content has ended.
    // Failures are Io.
    virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
};

// Reads `source` to its end once and returns its manifest: FastCDC 2020 cut points and BLAKE3
// digests of every block and of the whole content, computed in the same pass. Before each cut
// the window is topped up to max_size bytes (or to the end of the content), so the result never
// depends on how the source splits its reads. Content longer than twice max_size goes through
// a pipeline in one read of the content: the caller's thread reads a stretch and searches it for
// cut points with two helper threads while two more digest the previous stretch; memory stays
// within four times max_size, whatever the content's length. A read error is returned as it is
// (no partial manifest); block sizes outside what the chunker supports fail with Chunking.
Result<ContentManifest> content_manifest(ByteSource& source, uint64_t min_size, uint64_t avg_size, uint64_t max_size);

// The manifest of the regular file at `path` with the standard block sizes, read through an
// 8 KiB buffer. The file is opened without following a final link and without blocking; anything
// but a regular file fails with Io, as does an open or read failure.
Result<ContentManifest> chunk_and_hash_file(std::string const& path);

}
