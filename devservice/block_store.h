#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/content_hash.h"
#include "core/util/result.h"

namespace drive::dev {

// Block bytes on disk, one file per block named by its hash ("ab/abcdef..."). Files are written
// to a temporary name and renamed, so a reader never sees half a block. Thread-safe: the file
// system orders the writers, and two writers of one hash write the same bytes.
class BlockStore {
public:
    explicit BlockStore(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }

    Result<void> put(ContentHash const& hash, std::string_view bytes) const;
    // Absent when no block of that hash is stored.
    Result<std::optional<std::string>> get(ContentHash const& hash) const;
    bool has(ContentHash const& hash) const;

private:
    std::filesystem::path path_of(ContentHash const& hash) const;

    std::filesystem::path m_folder;
};

}
