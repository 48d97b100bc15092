#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/manifest/content_manifest.h"

struct stat;

namespace drive {

// What tells one version of a file's content from another without reading it: a write changes
// the modification and change times, a replacement the inode, and the change time cannot be set
// back by a user the way the modification time can.
struct LocalFileIdentity {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t inode = 0;

    friend bool operator==(LocalFileIdentity const&, LocalFileIdentity const&) = default;
};

LocalFileIdentity file_identity_of(struct stat const& status);

// Manifests of large files as the scan read them, kept for the uploads that follow so a file is
// not read and hashed all over again. An entry is only handed out for a file that still has the
// identity it had when it was read; the uploader still checks every block it sends against its
// digest. Bounded by the number of blocks held: the oldest entries go first. Thread-safe.
class ManifestCache {
public:
    // Content shorter than this is cheaper to hash again than to hold.
    static constexpr uint64_t default_min_size = 4 << 20;
    // About 3 MB of block references.
    static constexpr size_t default_block_budget = 1 << 16;

    explicit ManifestCache(uint64_t min_size = default_min_size, size_t block_budget = default_block_budget)
        : m_min_size(min_size)
        , m_block_budget(block_budget)
    {
    }

    // Keeps `manifest` as the content of `path` (relative to the drive's folder) while the file
    // has `identity`; replaces what was kept for that path. Content under the minimum size, a
    // manifest whose size is not the identity's and one larger than the whole budget are not
    // kept (an older entry for the path goes all the same).
    void remember(std::string const& path, LocalFileIdentity const& identity, ContentManifest const& manifest);
    // The manifest kept for `path` if the file had `identity` when it was read.
    std::optional<ContentManifest> find(std::string const& path, LocalFileIdentity const& identity) const;
    void forget(std::string const& path);

private:
    struct Entry {
        LocalFileIdentity identity;
        ContentManifest manifest;
        uint64_t serial = 0;
    };
    void forget_locked(std::string const& path);

    uint64_t const m_min_size;
    size_t const m_block_budget;
    mutable std::mutex m_lock;
    std::map<std::string, Entry> m_entries; // guarded by m_lock
    // (serial, path) oldest first; a serial no longer in m_entries is a stale mark.
    std::deque<std::pair<uint64_t, std::string>> m_order; // guarded by m_lock
    size_t m_blocks = 0;      // guarded by m_lock; blocks held by m_entries
    uint64_t m_next_serial = 0; // guarded by m_lock
};

}
