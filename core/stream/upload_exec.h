#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/executor/upload.h"
#include "core/manifest/content_manifest.h"
#include "core/stream/write_exec.h"

// Uploading the staged contents of a queued upload: the file cut into content-defined blocks,
// only the blocks the service lacks sent to the block gateway, the revision committed. Conflicts
// the service reports at commit time end in a restore of a trashed node, a conflict copy, or the
// adoption of an identical file already there; each such decision is stored in the write first,
// so it survives a restart.
namespace drive {

// The most passes (missing blocks, sends, commit) one run of a write makes.
inline constexpr int max_upload_passes = 6;

// The most blocks of one upload on their way at once: as many as a full-sync upload sends
// (`ExecContext::upload_workers`), since each block waits while the service checks and stores it.
inline constexpr size_t upload_block_threads = 8;

// The upload branch of execute_write. The staged file must be a readable regular file: when it
// is missing (ENOENT) the write is dropped and the mirror row repaired from the service (or
// removed, for a file that never reached it); any other failure to read it is an Io error that
// keeps the write. Missing blocks go on up to upload_block_threads threads; the first failure
// among them is the pass's answer, and nothing is committed unless every block went.
Result<WriteOutcome> execute_stream_upload(StreamStore& store, QueuedWrite const& write, writes::Upload const& upload);

// The distinct blocks of `manifest`, or the retry of a file with more than max_upload_blocks of
// them: due in an hour, "too_many_blocks", kind plan_limit.
std::variant<UploadBlocks, WriteRetry> staged_blocks(ContentManifest const& manifest, int64_t now_ms);

// Exactly `size` bytes of the file at `offset`. Io on failure, unexpected_end_error() when the
// file is shorter.
Result<std::string> read_block(std::filesystem::path const& path, uint64_t offset, uint32_t size);

}
