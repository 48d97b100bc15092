#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive {

// The whole file. Io on failure; a missing file gives an Io error whose is_not_found_io() holds.
Result<std::string> read_whole_file(std::filesystem::path const& path);

// Writes `bytes` to `temporary` (created or truncated, mode 0600, never through a link), flushes
// it to disk, renames it over `target` and flushes the folder, so `target` holds either its old
// content or all of the new, also after a crash. Io on failure; a temporary already written
// stays.
Result<void> write_file_replacing(std::filesystem::path const& temporary, std::filesystem::path const& target, std::string_view bytes);

// Removes the file; a missing one is no error. Io otherwise.
Result<void> remove_if_present(std::filesystem::path const& path);

}
