/*
 * Streams a file's blocks to a sink, starting at the block a reader waits for, while the whole
 * file is still hashed in file order. The fetch order is the manifest's block list rotated to that
 * block. Blocks from there to the end of the file go to the sink and into the spool; blocks before
 * it, which arrive later, go straight into the hasher, and the spool is hashed after them. The
 * last block fetched is withheld until the digest has been compared.
 */
#include "core/stream/stream_read.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/executor/exec_context.h"
#include "core/executor/ordered_fetch.h"
#include "core/fs/unique_fd.h"
#include "core/manifest/local_root.h"
#include "core/util/uuid.h"

namespace drive {

namespace {

// The blocks handed on before the whole-file hash could take them, kept until it can: a file
// nobody else opens, removed with this object.
class Spool {
public:
    static Result<Spool> create(std::filesystem::path const& folder)
    {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return fail(CoreError::io(error));
        // O_EXCL turns a name that already exists, a symbolic link included, into an error, so the
        // spool is never written over another file.
        auto path = folder / (new_id().to_string() + ".spool");
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid())
            return fail(CoreError::from_errno(errno));
        // Gone from the folder at once: a killed process leaves nothing behind.
        ::unlink(path.c_str());
        return Spool(std::move(fd));
    }

    Result<void> write_at(uint64_t offset, std::string_view bytes)
    {
        // pwrite may take fewer bytes than asked: with 10 bytes at offset 100 and 4 written, the
        // next turn writes 6 at 104. An interrupted call is repeated with nothing moved on.
        while (!bytes.empty()) {
            auto written = ::pwrite(m_fd.get(), bytes.data(), bytes.size(), off_t(offset));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return fail(CoreError::from_errno(errno));
            }
            bytes.remove_prefix(size_t(written));
            offset += uint64_t(written);
        }
        return {};
    }

    // Feeds the first `length` bytes to `hasher`; a spool shorter than that is Io.
    Result<void> hash_into(Blake3Hasher& hasher, uint64_t length) const
    {
        std::array<char, 1 << 16> buffer;
        uint64_t offset = 0;
        while (offset < length) {
            auto want = size_t(std::min<uint64_t>(buffer.size(), length - offset));
            auto got = ::pread(m_fd.get(), buffer.data(), want, off_t(offset));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return fail(CoreError::from_errno(errno));
            }
            // At the end of the file `offset` would no longer grow and the loop would never
            // finish.
            if (got == 0)
                return fail(CoreError::from_errno(EIO));
            hasher.update(std::string_view(buffer.data(), size_t(got)));
            offset += uint64_t(got);
        }
        return {};
    }

private:
    explicit Spool(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }
    UniqueFd m_fd;
};

}

Result<ContentHash> stream_blocks(ApiClient const& api, Uuid ns, ApiManifest const& manifest, StreamRead const& read,
    std::optional<ContentHash> const& expected, std::filesystem::path const& spool_folder)
{
    auto const& blocks = manifest.blocks;
    std::vector<uint64_t> offsets;
    offsets.reserve(blocks.size());
    uint64_t total = 0;
    for (auto const& block : blocks) {
        offsets.push_back(total);
        total += block.size;
    }
    // Offsets come from the manifest's sizes before any byte arrives; sizes that do not add up
    // would put verified bytes in the wrong place.
    if (total != manifest.size)
        return fail(CoreError::remote("the manifest does not add up"));
    Blake3Hasher hasher;
    // Without blocks the loop below would never fill `held`, which is dereferenced at the end. An
    // empty file gets the digest of no bytes and the sink is not called.
    if (blocks.empty()) {
        auto digest = hasher.finish();
        if (expected && digest != *expected)
            return fail(CoreError::remote("file did not match its hash"));
        return digest;
    }
    TRY(check_gateway_url(manifest.gateway_url));

    size_t first = 0;
    if (read.first_needed < total) {
        // The block before the first one that starts after the byte covers it: with offsets 0, 5,
        // 13 and byte 7, `after` is index 2 and `first` is 1. offsets[0] is 0, so `after` is at
        // least index 1 and the subtraction cannot wrap.
        auto after = std::upper_bound(offsets.begin(), offsets.end(), read.first_needed);
        first = size_t(after - offsets.begin()) - 1;
    }
    std::vector<ContentHash> order;
    order.reserve(blocks.size());
    // With four blocks and `first` 2 the order is 2, 3, 0, 1.
    for (size_t position = 0; position < blocks.size(); ++position)
        order.push_back(blocks[(first + position) % blocks.size()].hash);

    // From block 0 the fetch order is the file order, so the hasher can take each block directly.
    std::optional<Spool> spool;
    if (first > 0)
        spool = TRY(Spool::create(spool_folder));

    LocalRoot no_folder;
    ExecContext ctx { api, no_folder, ns };
    OrderedFetch fetched(ctx, manifest, std::move(order), stream_read_threads, stream_read_ahead_blocks);
    // The block handed on last, held until the whole file is known to be right.
    std::optional<std::pair<uint64_t, std::string>> held;
    for (size_t position = 0; position < blocks.size(); ++position) {
        auto index = (first + position) % blocks.size();
        auto bytes = TRY(fetched.next());
        if (bytes.size() != blocks[index].size)
            return fail(CoreError::remote("block " + digest_text(blocks[index].hash) + " has the wrong size"));
        if (index < first)
            hasher.update(std::string_view(bytes));
        else if (spool)
            TRY(spool->write_at(offsets[index] - offsets[first], bytes));
        else
            hasher.update(std::string_view(bytes));
        if (position + 1 == blocks.size()) {
            // After a wrap this is the block just before the needed one, not the end of the file.
            // It is moved only once the hasher or the spool has taken its bytes.
            held.emplace(offsets[index], std::move(bytes));
            break;
        }
        TRY(read.deliver(offsets[index], bytes));
    }
    // The hasher now holds all bytes before offsets[first], so the spool continues them in file
    // order.
    if (spool)
        TRY(spool->hash_into(hasher, total - offsets[first]));
    auto digest = hasher.finish();
    if (expected && digest != *expected)
        return fail(CoreError::remote("file did not match its hash"));
    TRY(read.deliver(held->first, held->second));
    return digest;
}

}
