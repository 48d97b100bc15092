#include "core/executor/download.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <vector>

#include "core/executor/local_ops.h"
#include "core/executor/worker_threads.h"
#include "core/fs/beneath.h"
#include "core/fs/fd_io.h"

namespace drive {

namespace {

// The temporary file being written, hashed as it is written, behind an 8 KiB buffer.
class TempWriter {
public:
    explicit TempWriter(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }

    Result<void> write(std::span<uint8_t const> bytes)
    {
        m_hasher.update(bytes);
        if (m_filled + bytes.size() <= m_buffer.size()) {
            std::copy(bytes.begin(), bytes.end(), m_buffer.begin() + m_filled);
            m_filled += bytes.size();
            return {};
        }
        TRY(flush());
        if (bytes.size() >= m_buffer.size())
            return write_all(bytes);
        std::copy(bytes.begin(), bytes.end(), m_buffer.begin());
        m_filled = bytes.size();
        return {};
    }

    // Writes what is buffered and forces the content to the disk.
    Result<void> sync()
    {
        TRY(flush());
        if (::fsync(m_fd.get()) != 0)
            return fail(CoreError::from_errno(errno));
        return {};
    }

    ContentHash digest() const { return m_hasher.finish(); }
    void close() { m_fd.reset(); }

private:
    Result<void> flush()
    {
        TRY(write_all(std::span<uint8_t const>(m_buffer.data(), m_filled)));
        m_filled = 0;
        return {};
    }

    Result<void> write_all(std::span<uint8_t const> bytes) { return drive::write_all(m_fd.get(), bytes); }

    UniqueFd m_fd;
    Blake3Hasher m_hasher;
    size_t m_filled = 0;
    std::array<uint8_t, 8192> m_buffer;
};

Result<UniqueFd> create_temp_file(LocalRoot const& root, std::string const& temp)
{
    TRY(join_local_path(root.path, temp));
    auto parent = TRY(open_parent_beneath(root.path, temp));
    int fd = ::openat(parent.folder.get(), parent.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(CoreError::from_errno(errno));
    return UniqueFd(fd);
}

using BlockPairs = std::vector<std::pair<ContentHash, std::string>>;

// Fetches fetch[index], fetch[index + count], ... and checks each against its digest.
std::expected<BlockPairs, CoreError> fetch_blocks_worker(size_t index, size_t count, std::vector<ContentHash> const& fetch,
    ApiManifest const& manifest, ExecContext const& ctx)
{
    BlockPairs kept;
    for (size_t position = index; position < fetch.size(); position += count) {
        auto const& digest = fetch[position];
        auto bytes = ctx.api.get_block(manifest.gateway_url, manifest.transfer_token, ctx.namespace_id, digest);
        if (!bytes)
            return std::unexpected(gateway_error(bytes.error()));
        if (blake3_of(std::string_view(*bytes)) != digest)
            return std::unexpected(CoreError::remote("block " + digest_text(digest) + " failed verification"));
        kept.emplace_back(digest, std::move(*bytes));
    }
    return kept;
}

// Fetches one window's list with up to ctx.transfer_workers threads; the lowest worker's
// failure wins.
Result<std::map<ContentHash, std::string>> fetch_window(std::vector<ContentHash> const& fetch, ApiManifest const& manifest,
    ExecContext const& ctx)
{
    std::map<ContentHash, std::string> window;
    if (fetch.empty())
        return window;
    auto count = std::min<size_t>(fetch.size(), std::max<uint64_t>(ctx.transfer_workers, 1));
    std::vector<std::expected<BlockPairs, CoreError>> results(count, BlockPairs {});
    run_workers(count, [&](size_t index) {
        try {
            results[index] = fetch_blocks_worker(index, count, fetch, manifest, ctx);
        } catch (...) {
            results[index] = std::unexpected(CoreError::remote("download worker panicked"));
        }
    });
    for (auto& result : results) {
        if (!result)
            return fail(std::move(result.error()));
        for (auto& [digest, bytes] : *result)
            window.emplace(digest, std::move(bytes));
    }
    return window;
}

struct Reused {
    uint64_t offset = 0;
    uint32_t size = 0;
};

// Writes every window of the manifest into `writer`.
std::optional<TransferStop> write_blocks(ExecContext const& ctx, DownloadRequest const& request, ApiManifest const& manifest,
    std::map<ContentHash, Reused> const& reuse, TempWriter& writer)
{
    auto const& node = request.node;
    auto const& blocks = manifest.blocks;
    for (size_t start = 0; start < blocks.size(); start += download_window_blocks) {
        if (ctx.transfer_registry && ctx.transfer_registry->is_paused(node.id))
            return defer_paused();
        auto end = std::min(blocks.size(), start + download_window_blocks);
        std::vector<ContentHash> fetch;
        for (auto index = start; index < end; ++index) {
            auto const& digest = blocks[index].hash;
            if (!reuse.contains(digest) && std::find(fetch.begin(), fetch.end(), digest) == fetch.end())
                fetch.push_back(digest);
        }
        if (!fetch.empty()) {
            if (auto allowed = check_gateway_url(manifest.gateway_url); !allowed)
                return allowed.error();
        }
        auto window = fetch_window(fetch, manifest, ctx);
        if (!window)
            return window.error();
        for (auto index = start; index < end; ++index) {
            auto const& digest = blocks[index].hash;
            std::vector<uint8_t> local;
            std::span<uint8_t const> bytes;
            if (auto found = reuse.find(digest); found != reuse.end()) {
                auto read = read_local_range(ctx.root, *request.reusable, found->second.offset, found->second.size);
                if (!read)
                    return read.error();
                local = std::move(*read);
                bytes = local;
                if (blake3_of(bytes) != digest)
                    return defer_rescan("local copy changed during download");
            } else {
                auto const& fetched = window->at(digest);
                bytes = std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(fetched.data()), fetched.size());
            }
            // The digest matched, so these are the right bytes; a size the manifest states
            // otherwise means its sizes, and so its total, cannot be trusted.
            if (bytes.size() != blocks[index].size)
                return CoreError::remote("block " + digest_text(digest) + " holds " + std::to_string(bytes.size())
                    + " bytes, its manifest says " + std::to_string(blocks[index].size));
            if (auto written = writer.write(bytes); !written)
                return written.error();
            if (ctx.transfer_registry)
                ctx.transfer_registry->advance(node.id, bytes.size());
        }
    }
    return std::nullopt;
}

// A manifest whose blocks do not add up to its size, or whose size is not the node's, would have
// the download write more (or other) than the file holds before the final hash check could
// tell: refuse it before a byte is fetched.
std::optional<CoreError> manifest_fault(DownloadRequest const& request, ApiManifest const& manifest)
{
    // Block sizes are 32-bit and the answer is capped: no list the service sends can wrap this.
    uint64_t total = 0;
    for (auto const& block : manifest.blocks)
        total += block.size;
    auto const& name = request.node.name;
    if (total != manifest.size) {
        return CoreError::remote(name + ": its manifest lists " + std::to_string(total) + " bytes of blocks for "
            + std::to_string(manifest.size) + " bytes");
    }
    if (request.size && *request.size != manifest.size)
        return CoreError::remote(name + ": its manifest says " + std::to_string(manifest.size) + " bytes, the service's node "
            + std::to_string(*request.size));
    return std::nullopt;
}

}

TransferResult<std::string> execute_download(ExecContext const& ctx, DownloadRequest const& request)
{
    auto const& node = request.node;
    if (!node.revision_id || !node.content_hash)
        return stop(CoreError::invalid_value(node.name + " has no content"));
    auto manifest = ctx.api.get_manifest(ctx.namespace_id, *node.revision_id, node.id);
    if (!manifest) {
        if (manifest.error().has_status(404))
            return stop(refresh_remote_state(ctx, node.id, manifest.error()));
        return stop(manifest.error());
    }
    if (auto fault = manifest_fault(request, *manifest))
        return stop(std::move(*fault));
    uint64_t existing = 0;
    if (request.reusable) {
        auto probe = local_metadata(ctx.root.path, *request.reusable);
        if (probe && *probe)
            existing = (*probe)->size;
    }
    if (ctx.cache_accounting && !ctx.cache_accounting->has_room(existing, manifest->size)) {
        ctx.cache_accounting->note_shortfall(ctx.namespace_id, manifest->size > existing ? manifest->size - existing : 0);
        return stop(Deferred { false, storage_full_delay_ms, "storage_full" });
    }
    std::map<ContentHash, Reused> reuse;
    if (request.reusable) {
        if (auto local = hash_local_file(ctx.root, *request.reusable))
            for (auto const& block : local->blocks)
                reuse.emplace(block.hash, Reused { block.offset, block.size });
    }
    if (ctx.transfer_registry)
        ctx.transfer_registry->begin(node.id, request.op_id, 0, manifest->size);

    auto temp = temp_download_path(request.target, request.op_id);
    auto file = create_temp_file(ctx.root, temp);
    if (!file)
        return stop(file.error());
    auto discard = [&](TransferStop reason) -> TransferResult<std::string> {
        (void)remove_local(ctx.root, temp, true);
        return stop(std::move(reason));
    };
    TempWriter writer(std::move(*file));
    if (auto stopped = write_blocks(ctx, request, *manifest, reuse, writer))
        return discard(std::move(*stopped));
    if (auto synced = writer.sync(); !synced)
        return discard(synced.error());
    if (writer.digest() != *node.content_hash)
        return discard(CoreError::remote(node.name + " did not match its hash after download"));
    writer.close();
    if (ctx.cache_accounting)
        ctx.cache_accounting->replace_bytes(ctx.namespace_id, existing, manifest->size);
    return temp;
}

TransferResult<ScanIndexEntry> written_file_entry(LocalRoot const& root, std::string const& path, Uuid const& id,
    std::optional<ContentHash> const& content_hash)
{
    auto stat = local_metadata(root.path, path);
    if (!stat)
        return stop(stat.error());
    if (!*stat)
        return stop(defer_rescan("file vanished after it was written"));
    return new_index_entry(**stat, path, id, content_hash);
}

}
