#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/api/content.h"
#include "core/executor/exec_context.h"
#include "core/manifest/content_manifest.h"

namespace drive {

// The most distinct blocks one upload may name.
inline constexpr size_t max_upload_blocks = 4096;
// Commits answered "retry_upload" are repeated up to this many attempts in all.
inline constexpr int max_commit_attempts = 3;

// One upload of a local file's current content as a new revision of `node`.
struct UploadRequest {
    Uuid op_id;                       // the pending op's id, also the new revision's id
    std::optional<std::string> path;  // the node's path in the cached local tree
    NodeState node;                   // id, name and the content hash the scan recorded
    Uuid parent_id;                   // the folder the node lives in on the service
    std::optional<Uuid> base_revision_id; // absent when the node is new to the service
    std::optional<ConflictOrigin> conflict_origin;
};

// The blocks of a manifest as an upload sends them.
struct UploadBlocks {
    // Every distinct digest with one place of the file that holds it.
    std::map<ContentHash, BlockRef> block_map;
    // (digest, size) in the order each digest first occurs: the missing-blocks query.
    std::vector<ApiBlockRef> distinct;
};

// Fails with InvalidValue "file has N distinct blocks, more than one upload allows" past 4096.
Result<UploadBlocks> upload_blocks(ContentManifest const& manifest);

// Takes the file's manifest from the scan when the root keeps one for the file as it is now
// (same size, times and inode), else hashes the file again, and refuses content other than what
// the scan recorded; asks the service which blocks it lacks, sends those with up to
// ctx.upload_workers threads (each block read anew and checked against its digest), checks
// that the file still has the identity it had before its manifest was taken ("file changed
// during upload" with a rescan otherwise), and commits the revision with the op id as revision
// id, repeating the whole round on "retry_upload" up to three attempts. Returns the node as the
// service stored it, or how the op ends instead.
TransferResult<RemoteNode> execute_upload(ExecContext const& ctx, UploadRequest const& request);

}
