#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/util/result.h"

namespace drive {

// A file on disk by device and inode number: stays the same across renames.
struct FileKey {
    uint64_t device = 0;
    uint64_t inode = 0;

    friend bool operator==(FileKey const&, FileKey const&) = default;
    friend auto operator<=>(FileKey const&, FileKey const&) = default;
};

struct FileKeyHash {
    size_t operator()(FileKey const& key) const noexcept { return std::hash<uint64_t>()(key.inode * 31 + key.device); }
};

// The key of an open descriptor (O_PATH included); an hresult error when fstat fails.
Result<FileKey> file_key_of(int fd);

// Serialises the changes to one file's content and placeholder state (a write and the in-sync
// mark, a transfer and a dehydration) without one lock for every file. Never hold two.
class FileLocks {
public:
    std::unique_lock<std::mutex> lock(FileKey const& key)
    {
        return std::unique_lock(m_locks[FileKeyHash()(key) % m_locks.size()]);
    }

private:
    std::array<std::mutex, 64> m_locks;
};

}
