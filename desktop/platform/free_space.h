#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace drive {

// Bytes free to this user on the file system of `path`, or of its nearest existing ancestor
// when the path does not exist yet. None when no ancestor can be examined or the file system
// does not say.
std::optional<uint64_t> free_space(std::filesystem::path const& path);

}
