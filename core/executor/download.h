#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/executor/exec_context.h"
#include "core/scan/scan_index.h"

namespace drive {

// At most this many fetched blocks are held at once (in flight or waiting to be written); a
// pause is noticed between runs of this many blocks.
inline constexpr size_t download_window_blocks = 16;
// How long a download waits when the shared cache limit leaves no room.
inline constexpr uint64_t storage_full_delay_ms = 60000;

struct DownloadRequest {
    Uuid op_id;                          // names the temporary file
    std::string target;                  // where the file will end up
    NodeState node;                      // id, name, revision_id and content_hash of the service's node
    std::optional<std::string> reusable; // a local copy whose blocks may be reused
    std::optional<uint64_t> size;        // the node's size as the service listed it, when known
};

// Writes the node's current content into ".tarvikdrive-<op id>.tmp" beside the target: blocks
// the reusable copy holds come from the disk, the others from the block gateway with up to
// ctx.transfer_workers threads that fetch ahead while earlier blocks are written; a digest the
// content repeats is fetched once and copied from where it was written; every block and the
// whole content are checked against their BLAKE3 digests and the file is forced to disk. Before anything is fetched
// the manifest's block sizes must add up to its size, and that size must be the node's when
// `size` is given; while writing, each block must be the size the manifest gives it. So no more
// than the manifest's size is ever written, and a manifest that breaks these rules fails with
// Remote naming the fault. Returns the temporary
// file's relative path; the caller re-checks the target and renames it into place. Any other
// ending removes the temporary file first.
TransferResult<std::string> execute_download(ExecContext const& ctx, DownloadRequest const& request);

// The index entry of the file just written at `path`; "file vanished after it was written"
// (with a rescan) when nothing is there.
TransferResult<ScanIndexEntry> written_file_entry(LocalRoot const& root, std::string const& path, Uuid const& id,
    std::optional<ContentHash> const& content_hash);

}
