#pragma once

#include <filesystem>
#include <string_view>

#include "core/util/result.h"

namespace drive {

// Extracts a program package (a tar archive, zstd-compressed) held in memory into `folder`,
// which must exist and be empty. Only regular files and folders are taken; an entry with an
// absolute path, a ".." part, a link (symbolic or hard), a device, a FIFO or a second entry for
// the same file fails the whole extraction. Files keep their owner-executable bits; set-id bits
// and write rights for others are dropped. No link is ever followed while writing. Every file
// and folder written is flushed to disk before this returns. On failure what was written stays
// for the caller to remove.
Result<void> extract_package(std::string_view package, std::filesystem::path const& folder);

}
