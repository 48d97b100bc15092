#pragma once

#include <filesystem>

#include "core/util/result.h"

namespace drive {

// The application's data folder: "com.velmora.drive" under $XDG_DATA_HOME, or under
// $HOME/.local/share when XDG_DATA_HOME is unset, empty or not absolute. Only reads the
// environment; InvalidValue when neither variable gives an absolute folder.
Result<std::filesystem::path> application_data_folder();

// Creates `path` and any missing parents. The folder itself ends up readable by its owner only
// (0700): the data folder holds the session secret's fallback file and every drive's database.
// A folder that already exists with wider rights is narrowed; a file or a link in its place is
// an Io error, never followed.
Result<void> ensure_private_folder(std::filesystem::path const& path);

}
