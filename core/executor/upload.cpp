/*
 * Turns a local file into a stored revision. execute_upload takes the file's identity, gets a
 * manifest, compares its hash with the scanned one, then goes round: ask which blocks are missing,
 * send them, compare the identity again, commit. Worker threads read the plan and block map
 * through one UploadShared and report an optional stop, where empty means the share was sent. The
 * identity must be taken before the manifest and compared after the sending, or a write in between
 * could go unseen.
 */
#include "core/executor/upload.h"

#include <exception>

#include "core/api/problem_codes.h"
#include "core/executor/local_ops.h"
#include "core/executor/worker_threads.h"

namespace drive {

Result<UploadBlocks> upload_blocks(ContentManifest const& manifest)
{
    UploadBlocks blocks;
    for (auto const& block : manifest.blocks) {
        // emplace keeps the first entry and reports false for a repeat, so both containers hold
        // one entry per digest and the offset is that of its first place.
        if (blocks.block_map.emplace(block.hash, block).second)
            blocks.distinct.push_back(ApiBlockRef { block.hash, block.size });
    }
    if (blocks.distinct.size() > max_upload_blocks)
        return fail(CoreError::invalid_value(
            "file has " + std::to_string(blocks.distinct.size()) + " distinct blocks, more than one upload allows"));
    return blocks;
}

namespace {

// Mostly references, so the caller's objects must outlive the workers; they only read them.
struct UploadShared {
    ExecContext const& ctx;
    std::string const& path;
    Uuid node_id;
    UploadBlocks const& blocks;
    ApiUploadPlan const& plan;
};

// Without a registry nothing counts as paused.
bool paused(ExecContext const& ctx, Uuid const& node)
{
    return ctx.transfer_registry && ctx.transfer_registry->is_paused(node);
}

// Sends missing[index], missing[index + count], ... and stops at its first failure.
std::optional<TransferStop> run_transfer_thread(size_t index, size_t count, UploadShared const& shared)
{
    auto const& missing = shared.plan.missing;
    for (size_t position = index; position < missing.size(); position += count) {
        auto const& digest = missing[position];
        // Checked before each block, so a pause takes effect between blocks and one being sent is
        // finished first.
        if (paused(shared.ctx, shared.node_id))
            return defer_paused();
        // The digest comes from the service's answer, so it may name a block this file does not
        // have.
        auto found = shared.blocks.block_map.find(digest);
        if (found == shared.blocks.block_map.end())
            return CoreError::invalid_value("block " + digest_text(digest) + " is not in the file");
        auto const& block = found->second;
        // Read straight into the request's body: the block is never copied on its way out.
        std::string body(block.size, '\0');
        auto read = read_local_range_into(shared.ctx.root, shared.path, block.offset,
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
        if (!read) {
            if (is_not_found(read.error()))
                return defer_rescan("file is gone");
            // The file became shorter than the manifest says; this is a reason to scan again, not
            // an error of the op.
            if (is_unexpected_end(read.error()))
                return defer_rescan("file changed during upload");
            return read.error();
        }
        // Catches a rewrite that kept the length, which the read itself cannot notice. It must
        // come before put_block, which takes the body away.
        if (blake3_of(std::string_view(body)) != digest)
            return defer_rescan("file changed during upload");
        auto sent = shared.ctx.api.put_block(shared.plan.gateway_url, shared.plan.transfer_token, shared.ctx.namespace_id,
            digest, std::move(body));
        if (!sent)
            return gateway_error(sent.error());
        // Counted only once the gateway took the block, so progress does not run ahead of a failed
        // send.
        if (shared.ctx.transfer_registry)
            shared.ctx.transfer_registry->advance(shared.node_id, block.size);
    }
    return std::nullopt;
}

// Runs the workers for the plan's missing blocks; the lowest worker's stop wins.
std::optional<TransferStop> send_missing_blocks(UploadShared const& shared)
{
    auto const& missing = shared.plan.missing;
    if (missing.empty())
        return std::nullopt;
    // At least one worker even when upload_workers is 0, and no more than there are blocks: 3
    // missing blocks with 8 workers give 3.
    auto count = std::min<size_t>(missing.size(), std::max<uint64_t>(shared.ctx.upload_workers, 1));
    // Each worker writes only the element at its own index, so the vector needs no lock.
    std::vector<std::optional<TransferStop>> results(count);
    run_workers(count, [&shared, &results, count](size_t index) {
        try {
            results[index] = run_transfer_thread(index, count, shared);
        } catch (...) {
            results[index] = CoreError::remote("upload worker panicked");
        }
    });
    // A stop is not passed on to the other workers: each goes on until its own share is sent or
    // fails, and only then is one stop picked.
    for (auto& result : results)
        if (result)
            return std::move(result);
    return std::nullopt;
}

// The scan's manifest when the file is still the one it read, else the file read and hashed
// now. The file's identity was taken before either, so a write while hashing shows at the end.
Result<ContentManifest> manifest_for_upload(LocalRoot const& root, std::string const& path, LocalFileIdentity const& identity)
{
    if (root.manifests) {
        if (auto kept = root.manifests->find(path, identity))
            return std::move(*kept);
    }
    return hash_local_file(root, path);
}

std::optional<TransferStop> changed_since(LocalRoot const& root, std::string const& path, LocalFileIdentity const& identity)
{
    auto now = local_file_identity(root, path);
    if (!now) {
        if (is_not_found(now.error()))
            return defer_rescan("file is gone");
        return now.error();
    }
    if (*now != identity)
        return defer_rescan("file changed during upload");
    return std::nullopt;
}

// A repeated block is counted once as missing, because it is sent once. In a 10-byte file made of
// A (3 bytes) twice and B (4 bytes) with only A missing, 7 bytes count as held, and sending A
// brings progress to exactly 10. The result stops at 0 if the missing sizes exceed the total.
uint64_t bytes_already_held(UploadBlocks const& blocks, ApiUploadPlan const& plan, uint64_t total)
{
    uint64_t missing = 0;
    for (auto const& digest : plan.missing) {
        auto found = blocks.block_map.find(digest);
        if (found != blocks.block_map.end())
            missing += found->second.size;
    }
    return missing > total ? 0 : total - missing;
}

}

TransferResult<RemoteNode> execute_upload(ExecContext const& ctx, UploadRequest const& request)
{
    auto const& node = request.node;
    if (!request.path)
        return stop(defer_rescan("file moved before upload"));
    auto const& path = *request.path;
    auto identity = local_file_identity(ctx.root, path);
    if (!identity) {
        if (is_not_found(identity.error()))
            return stop(defer_rescan("file is gone"));
        return stop(identity.error());
    }
    auto manifest = manifest_for_upload(ctx.root, path, *identity);
    if (!manifest) {
        if (is_not_found(manifest.error()))
            return stop(defer_rescan("file is gone"));
        return stop(manifest.error());
    }
    // A node without a recorded hash is refused as well, since there is nothing to compare the
    // content with.
    if (!node.content_hash || *node.content_hash != manifest->content_hash)
        return stop(defer_rescan("file changed after it was scanned"));
    auto blocks = upload_blocks(*manifest);
    if (!blocks)
        return stop(blocks.error());
    // A new node is not on the service yet, so the query names its parent folder instead.
    auto target = request.base_revision_id ? node.id : request.parent_id;

    // Built once for all attempts; only the upload session id is set anew in each round.
    ApiCommitRevision commit;
    commit.revision_id = request.op_id;
    commit.node_id = node.id;
    commit.parent_id = request.parent_id;
    commit.name = node.name;
    commit.base_revision_id = request.base_revision_id;
    commit.size = manifest->size;
    commit.content_hash = manifest->content_hash;
    commit.mime_type = std::string(mime_type_for(node.name));
    commit.blocks.reserve(manifest->blocks.size());
    // Every block in file order, repeats included, unlike the distinct list used for the query.
    for (auto const& block : manifest->blocks)
        commit.blocks.push_back(block.hash);
    commit.conflict_of = request.conflict_origin;

    std::optional<CoreError> last_error;
    for (int attempt = 0; attempt < max_commit_attempts; ++attempt) {
        if (paused(ctx, node.id))
            return stop(defer_paused());
        auto plan = ctx.api.find_missing_blocks(ctx.namespace_id, blocks->distinct, target);
        if (!plan)
            return stop(plan.error());
        // Runs again in each round and replaces the entry, so blocks stored by an earlier round
        // now count as held.
        if (ctx.transfer_registry)
            ctx.transfer_registry->begin(node.id, request.op_id, bytes_already_held(*blocks, *plan, manifest->size),
                manifest->size);
        if (!plan->missing.empty()) {
            // Must come before the sending, which hands the transfer token to this URL. With
            // nothing missing the gateway is not contacted and the URL is not looked at.
            if (auto allowed = check_gateway_url(plan->gateway_url); !allowed)
                return stop(allowed.error());
            if (auto stopped = send_missing_blocks(UploadShared { ctx, path, node.id, *blocks, *plan }))
                return stop(std::move(*stopped));
        }
        // The blocks sent were checked as they were read, but the ones the service already
        // held were not read at all: a file written since its manifest was made would be
        // committed with content it no longer has.
        if (auto changed = changed_since(ctx.root, path, *identity))
            return stop(std::move(*changed));
        commit.upload_session_id = plan->upload_session_id;
        auto stored = ctx.api.commit_revision(ctx.namespace_id, commit);
        if (stored)
            return std::move(*stored);
        auto const& error = stored.error();
        // Starts over from the missing-blocks query, because the commit needs a new plan and
        // session. The error is kept for the case that this was the last attempt.
        if (error.has_code(problem_code::retry_upload)) {
            last_error = error;
            continue;
        }
        if (error.has_code(problem_code::stale_base) || error.has_code(problem_code::name_taken))
            return stop(refresh_state_after_conflict(ctx, error, node.id));
        // With a base revision the missing thing is taken to be the node itself, and the empty
        // state in the refresh says so. Without one it is the parent folder, which may still be
        // created, so the op waits.
        if (error.has_status(404)) {
            if (request.base_revision_id)
                return stop(RemoteRefresh { node.id, std::nullopt, error });
            return stop(defer("waiting for the folder"));
        }
        return stop(error);
    }
    // Reached only after each attempt ended in "retry_upload", so last_error is set.
    return stop(std::move(*last_error));
}

}
