#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/stream/change_token.h"
#include "core/stream/stream_read.h"
#include "core/stream/stream_store.h"
#include "core/util/content_hash.h"
#include "core/util/result.h"

// The contents of an on-demand drive's files on this computer: a file the file manager opens is
// fetched block by block from the block gateway, each block checked against its digest, into a
// temporary file the caller streams on; the store records which files are held locally and
// which of them to drop first when the cache is over its limit.
namespace drive {

// The answer of hydrate_item. The caller owns the file at `path`: it reads it and deletes it.
struct HydratedFile {
    StreamEntry entry;
    std::filesystem::path path;
};

// Blocks fetched and written per window; at most this many blocks of one download are held in
// memory at a time.
inline constexpr size_t hydrate_window_blocks = 16;
// Gateway requests of one download in flight at most.
inline constexpr size_t hydrate_block_threads = 4;

// The complete contents of the live file `id` in a new "<uuid>.tmp" in `temp_folder` (made when
// missing). A queued upload's staged copy wins, with no request; otherwise `revision` (the
// item's current revision when absent) is downloaded, checked against the item's content hash
// when it is the current one. Raises `downloads` while downloading. NotFound with the id text
// for an unknown or removed item; InvalidValue "folders have no contents", "file has no content
// yet"; Io; the download's errors. Nothing is left behind on failure. The download's requests
// end at once with Cancelled when `cancel` fires (the file was closed, say) or the drive stops
// (the stop given to StreamStore::set_worker).
Result<HydratedFile> hydrate_item(StreamStore& store, Uuid id, std::filesystem::path const& temp_folder,
    std::optional<Uuid> revision = std::nullopt, std::stop_token cancel = {});

// hydrate_item for a reader waiting on a range: the contents go to `read.deliver` block by block
// as each arrives and is verified, in the order stream_blocks gives (the block the reader needs
// first, read-ahead behind it), instead of into a file that is complete before anyone reads it.
// A queued upload's staged copy goes from offset 0 in pieces. The file is recorded as held only
// once every block was handed on and the whole file matched its hash. `temp_folder` holds the
// spool of blocks handed on ahead of file order, never left behind. Same errors as hydrate_item,
// and the sink's own.
Result<StreamEntry> stream_item(StreamStore& store, Uuid id, std::filesystem::path const& temp_folder,
    std::optional<Uuid> revision, StreamRead const& read, std::stop_token cancel = {});

// Writes revision `revision` of node `id` to `target` (created or truncated, 0600): windows of
// hydrate_window_blocks manifest blocks, each window's distinct blocks fetched by up to
// hydrate_block_threads threads and checked ("block <hex> failed verification"), written through
// an 8 KiB buffer and forced to disk; then compared with `expected` when given ("file did not
// match its hash"). Adds the download to today's statistics. A gateway's refusal of its grant is
// Remote, and the grant goes only to a gateway URL check_gateway_url accepts. Cancelled by
// `cancel` and by the drive's stop, as hydrate_item.
Result<void> stream_download_file(StreamStore& store, Uuid id, Uuid revision, std::optional<ContentHash> const& expected,
    std::filesystem::path const& target, std::stop_token cancel = {});

// Records that the contents of `id` are on this computer as of now.
Result<void> record_materialized(StreamStore& store, Uuid id);
Result<void> record_materialized_at(StreamStore& store, Uuid id, int64_t fetched_at);

// The content hash of the row of `id`, removed or not; none without a row or hash.
Result<std::optional<ContentHash>> item_content_hash(StreamStore& store, Uuid id);

// The total size of the live files held locally, pinned ones and ones with queued writes too.
Result<int64_t> cache_bytes(StreamStore& store);

// The files whose local contents to drop, least recently fetched first (ties by id), until what
// is left fits `limit_bytes`: never a file with a queued write or one pinned directly or through
// a folder. Empty when the cache fits. Changes nothing; a dropped file reaches evict_item.
Result<std::vector<Uuid>> trim_cache(StreamStore& store, int64_t limit_bytes);

}
