#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/api/api_client.h"
#include "core/util/content_hash.h"
#include "core/util/result.h"

// A read of an on-demand file served while its blocks arrive: the reader waits for the blocks
// that cover its range, not for the whole file.
namespace drive {

// Where a streamed read's blocks go once each is verified against its digest: the block's offset
// in the file and its bytes. An error ends the read with that error.
using BlockSink = std::function<Result<void>(uint64_t offset, std::string_view bytes)>;

struct StreamRead {
    uint64_t first_needed = 0; // the first byte a reader waits for
    BlockSink deliver;
};

// Blocks a streamed read keeps requested beyond the one it hands on, and its requests in flight.
inline constexpr size_t stream_read_ahead_blocks = 16;
inline constexpr size_t stream_read_threads = 4;

// Hands the manifest's blocks to `read.deliver` in the order a reader needs them: the block that
// covers read.first_needed first (the first block when that is past the end), on to the end of the
// file, then the blocks before it. Up to stream_read_threads requests run, at most
// stream_read_ahead_blocks blocks ahead of the one handed on; each block is checked against its
// digest and its length against the manifest before anyone sees it ("block <hex> failed
// verification", "block <hex> has the wrong size"); blocks that do not add up to the manifest's
// size fail before any request ("the manifest does not add up").
//
// The whole file is hashed in file order as it goes; the blocks handed on ahead of that order are
// kept in a spool file in `spool_folder` (removed before returning) and hashed from there at the
// end. The last block is handed on only after the whole file matched `expected` ("file did not
// match its hash"), so a sink that received every block holds a complete, checked file. `api`
// carries the read's cancellation. Returns the whole file's digest.
Result<ContentHash> stream_blocks(ApiClient const& api, Uuid ns, ApiManifest const& manifest, StreamRead const& read,
    std::optional<ContentHash> const& expected, std::filesystem::path const& spool_folder);

}
