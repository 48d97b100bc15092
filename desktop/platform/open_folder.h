#pragma once

// Showing a folder to the user in the desktop's file manager.

#include <filesystem>

#include "core/util/result.h"

namespace drive {

// Hands the folder's file:// address to the desktop's default handler and returns without
// waiting for it. No shell and no command line is built from the path. Io with GIO's message
// when no handler could be started.
Result<void> open_folder(std::filesystem::path const& folder);

}
