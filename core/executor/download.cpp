#include "core/executor/download.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/executor/local_ops.h"
#include "core/executor/ordered_fetch.h"
#include "core/fs/beneath.h"
#include "core/fs/fd_io.h"

namespace drive {

namespace {

// Asks the kernel to start writing a file's bytes out, range after range, on a thread of its
// own: the request waits whenever the disk's queue is full, and the download must not wait
// with it. The thread starts with the first range, so a small file never has one.
class WritebackStarter {
public:
    explicit WritebackStarter(int fd)
        : m_fd(fd)
    {
    }
    ~WritebackStarter() { stop(); }
    WritebackStarter(WritebackStarter const&) = delete;
    WritebackStarter& operator=(WritebackStarter const&) = delete;

    // The bytes below `end` are in the file; those not yet started out are, soon. Only a hint:
    // a file system that cannot start early still gets the final fsync.
    void start_out_to(uint64_t end)
    {
        std::unique_lock guard(m_lock);
        if (m_stopped)
            return;
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { run(); });
                pthread_setname_np(m_thread.native_handle(), "writeback");
            } catch (std::system_error const&) {
                guard.unlock();
                (void)::sync_file_range(m_fd, 0, off_t(end), SYNC_FILE_RANGE_WRITE);
                return;
            }
        }
        m_end = end;
        m_changed.notify_all();
    }

    // Waits for the request in progress; nothing is started after.
    void stop()
    {
        {
            std::lock_guard guard(m_lock);
            m_stopped = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        std::unique_lock guard(m_lock);
        while (true) {
            m_changed.wait(guard, [this] { return m_stopped || m_started < m_end; });
            if (m_stopped)
                return;
            uint64_t from = m_started;
            uint64_t to = m_end;
            m_started = to;
            guard.unlock();
            (void)::sync_file_range(m_fd, off_t(from), off_t(to - from), SYNC_FILE_RANGE_WRITE);
            guard.lock();
        }
    }

    int const m_fd;
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_started = 0; // guarded by m_lock; bytes below were started out
    uint64_t m_end = 0;     // guarded by m_lock; bytes below may be started out
    bool m_stopped = false; // guarded by m_lock
    std::thread m_thread;   // joined by stop()
};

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

    // `size` bytes written earlier at `offset`, read back from the file.
    Result<std::vector<uint8_t>> read_back(uint64_t offset, uint32_t size)
    {
        TRY(flush());
        std::vector<uint8_t> bytes(size);
        size_t filled = 0;
        while (filled < size) {
            ssize_t count = ::pread(m_fd.get(), bytes.data() + filled, size - filled, off_t(offset + filled));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return fail(CoreError::from_errno(errno));
            if (count == 0)
                return fail(unexpected_end_error());
            filled += size_t(count);
        }
        return bytes;
    }

    // Writes what is buffered and forces the content to the disk.
    Result<void> sync()
    {
        TRY(flush());
        m_writeback.stop();
        if (::fsync(m_fd.get()) != 0)
            return fail(CoreError::from_errno(errno));
        return {};
    }

    ContentHash digest() const { return m_hasher.finish(); }
    void close()
    {
        m_writeback.stop();
        m_fd.reset();
    }

private:
    // Every this many bytes the kernel is asked to start writing them out, so the final fsync
    // finds most of a large file already on the disk instead of writing it all while the
    // download waits.
    static constexpr uint64_t writeback_step = 8 << 20;

    Result<void> flush()
    {
        TRY(write_all(std::span<uint8_t const>(m_buffer.data(), m_filled)));
        m_filled = 0;
        return {};
    }

    Result<void> write_all(std::span<uint8_t const> bytes)
    {
        TRY(drive::write_all(m_fd.get(), bytes));
        m_written += bytes.size();
        if (m_written - m_started_out >= writeback_step) {
            m_writeback.start_out_to(m_written);
            m_started_out = m_written;
        }
        return {};
    }

    UniqueFd m_fd;
    WritebackStarter m_writeback { m_fd.get() }; // after m_fd: stopped before the file closes
    Blake3Hasher m_hasher;
    uint64_t m_written = 0;     // bytes handed to the file
    uint64_t m_started_out = 0; // bytes handed to m_writeback
    size_t m_filled = 0;
    std::array<uint8_t, 8192> m_buffer;
};

Result<UniqueFd> create_temp_file(LocalRoot const& root, std::string const& temp)
{
    TRY(join_local_path(root.path, temp));
    auto parent = TRY(open_parent_beneath(root.path, temp));
    // Read as well as written: a block the content repeats is copied from where it was written.
    int fd = ::openat(parent.folder.get(), parent.name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(CoreError::from_errno(errno));
    return UniqueFd(fd);
}

struct Reused {
    uint64_t offset = 0;
    uint32_t size = 0;
};

// Where each block of the new content comes from.
struct BlockSources {
    enum class From { LocalCopy, Gateway, Written };
    std::vector<From> from;            // one per manifest block
    std::vector<uint64_t> written_at;  // for Written: the offset of its first occurrence
    std::vector<ContentHash> fetch;    // the gateway's blocks in content order, each digest once
};

// Every digest is fetched once: a later occurrence is read back from the temporary file, where
// its first occurrence was written already.
BlockSources plan_sources(ApiManifest const& manifest, std::map<ContentHash, Reused> const& reuse)
{
    BlockSources sources;
    sources.from.reserve(manifest.blocks.size());
    sources.written_at.resize(manifest.blocks.size());
    std::map<ContentHash, uint64_t> first_at;
    uint64_t offset = 0;
    for (size_t index = 0; index < manifest.blocks.size(); ++index) {
        auto const& block = manifest.blocks[index];
        if (reuse.contains(block.hash)) {
            sources.from.push_back(BlockSources::From::LocalCopy);
        } else if (auto found = first_at.find(block.hash); found != first_at.end()) {
            sources.from.push_back(BlockSources::From::Written);
            sources.written_at[index] = found->second;
        } else {
            sources.from.push_back(BlockSources::From::Gateway);
            first_at.emplace(block.hash, offset);
            sources.fetch.push_back(block.hash);
        }
        offset += block.size;
    }
    return sources;
}

// Writes every block of the manifest into `writer` in order, while the next blocks are being
// fetched.
std::optional<TransferStop> write_blocks(ExecContext const& ctx, DownloadRequest const& request, ApiManifest const& manifest,
    std::map<ContentHash, Reused> const& reuse, TempWriter& writer)
{
    auto const& node = request.node;
    auto const& blocks = manifest.blocks;
    if (ctx.transfer_registry && ctx.transfer_registry->is_paused(node.id))
        return defer_paused();
    auto sources = plan_sources(manifest, reuse);
    if (!sources.fetch.empty()) {
        if (auto allowed = check_gateway_url(manifest.gateway_url); !allowed)
            return allowed.error();
    }
    OrderedFetch fetched(ctx, manifest, std::move(sources.fetch), ctx.transfer_workers, download_window_blocks);
    for (size_t index = 0; index < blocks.size(); ++index) {
        if (index > 0 && index % download_window_blocks == 0 && ctx.transfer_registry
            && ctx.transfer_registry->is_paused(node.id))
            return defer_paused();
        auto const& digest = blocks[index].hash;
        std::vector<uint8_t> local;
        std::string remote;
        std::span<uint8_t const> bytes;
        switch (sources.from[index]) {
        case BlockSources::From::LocalCopy: {
            auto const& found = reuse.at(digest);
            auto read = read_local_range(ctx.root, *request.reusable, found.offset, found.size);
            if (!read)
                return read.error();
            local = std::move(*read);
            bytes = local;
            if (blake3_of(bytes) != digest)
                return defer_rescan("local copy changed during download");
            break;
        }
        case BlockSources::From::Written: {
            // Its size was checked when it was first written; the whole-content hash covers
            // what is read back.
            auto read = writer.read_back(sources.written_at[index], blocks[index].size);
            if (!read)
                return read.error();
            local = std::move(*read);
            bytes = local;
            break;
        }
        case BlockSources::From::Gateway: {
            auto block = fetched.next();
            if (!block)
                return block.error();
            remote = std::move(*block);
            bytes = std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(remote.data()), remote.size());
            break;
        }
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
