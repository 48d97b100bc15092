#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

// Store paths: an on-demand item's path below its drive root, names joined with "/", no
// leading or trailing "/", compared byte for byte (Linux names are case-sensitive). The root
// folder of a drive is the empty store path.
namespace drive {

// The local path of a store path below `folder`. Every name must pass is_valid_windows_name
// (other devices of the drive may run Windows, and "..", "/" or NUL can never leave the folder);
// otherwise "unsafe_name".
Result<std::filesystem::path> root_path_join(std::filesystem::path const& folder, std::string_view store_path);

// The store path of `local` below `folder`, compared component by component; none when it does
// not lie at or below the folder, and none when a name is not UTF-8: such a name could not be
// given to the service unchanged, so it is never settled.
std::optional<std::string> relative_path(std::filesystem::path const& folder, std::filesystem::path const& local);

// The number of "/" in a store path.
size_t path_depth(std::string_view store_path);

// "a/b" of "a/b/c"; "" for a top-level path.
std::string_view parent_store_path(std::string_view store_path);
// "c" of "a/b/c".
std::string_view store_path_name(std::string_view store_path);

// Whether `path` equals `folder` or lies below it ("a/b" is below "a", "ab" is not).
bool is_at_or_below(std::string_view path, std::string_view folder);

}
