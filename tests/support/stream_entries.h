#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "core/stream/change_token.h"
#include "core/stream/stream_store.h"

namespace drive::test {

// The live entry named `name` among the first 1000 of the store's listing.
inline std::optional<StreamEntry> live_entry_named(StreamStore& store, std::string const& name)
{
    auto page = list_page(store, std::nullopt, 1000);
    if (page) {
        for (auto const& entry : page->entries) {
            if (entry.name == name)
                return entry;
        }
    }
    return std::nullopt;
}

// The blocks a file holds on disk (0 for content not downloaded); -1 when it cannot be looked at.
inline int64_t allocated_blocks(std::filesystem::path const& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? int64_t(status.st_blocks) : -1;
}

}
