#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fs/unique_fd.h"
#include "core/util/content_hash.h"
#include "core/util/result.h"

namespace drive::dev {

// Block bytes by their hash, appended to pack files ("pack-000001", ...) in the folder: storing
// a block is one write to a file that is already open, where a file per block cost an inode, a
// rename and a directory entry each. Each record is a header (a mark, the hash, the length) and
// the bytes; the index from hash to record is kept in memory and rebuilt by reading the headers
// when the store opens. Records are appended one at a time under the lock, so only the last
// record of a pack can be torn (the process killed or the disk full mid-write); opening cuts it
// off. A hash is stored once: a second put of it is a no-op.
//
// Folders written when every block was a file of its own ("ab/abcdef...") are still read.
// Whatever is read is checked against its hash, so damaged bytes are an error, never content.
// The caller checks what it stores (put trusts that `bytes` hash to `hash`). Thread-safe.
class BlockStore {
public:
    // `pack_limit`: a pack takes no new record once it holds this many bytes.
    static Result<std::unique_ptr<BlockStore>> open(std::filesystem::path folder, uint64_t pack_limit = uint64_t(1) << 30);
    BlockStore(BlockStore const&) = delete;
    BlockStore& operator=(BlockStore const&) = delete;

    // In the page cache once it returns: it survives a kill of this process, not a power cut.
    Result<void> put(ContentHash const& hash, std::string_view bytes);
    // Absent when no block of that hash is stored.
    Result<std::optional<std::string>> get(ContentHash const& hash);
    // Like get(), but the bytes are not checked against `hash`: for a caller that checks them
    // within a larger digest of its own and, should that not match, asks get() block by block
    // to tell damage here from a wrong digest there.
    Result<std::optional<std::string>> get_unchecked(ContentHash const& hash);

    // The pack files' names: for tests that damage them.
    static std::string pack_name(uint32_t number);

private:
    struct Location {
        uint32_t pack = 0; // index into m_packs
        uint64_t offset = 0; // of the bytes, after the header
        uint64_t length = 0;
    };

    BlockStore(std::filesystem::path folder, uint64_t pack_limit)
        : m_folder(std::move(folder))
        , m_pack_limit(pack_limit)
    {
    }

    Result<void> load_pack(uint32_t number);
    Result<void> start_pack(uint32_t number);
    Result<std::optional<std::string>> read(ContentHash const& hash, bool checked);
    Result<std::optional<std::string>> get_loose_file(ContentHash const& hash, bool checked) const;

    std::filesystem::path const m_folder;
    uint64_t const m_pack_limit;
    std::mutex m_lock;
    // guarded by m_lock; a pack's descriptor stays open, and at its index, while the store lives.
    std::vector<UniqueFd> m_packs;
    std::vector<uint32_t> m_pack_numbers;                                 // guarded by m_lock: file number of each pack
    uint64_t m_end = 0;                                                   // guarded by m_lock: where the last pack's next record goes
    std::unordered_map<ContentHash, Location, ContentHashHash> m_index;   // guarded by m_lock
};

}
