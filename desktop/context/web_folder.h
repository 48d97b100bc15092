#pragma once

#include <filesystem>
#include <vector>

#include "core/util/result.h"
#include "desktop/context/web_table_builder.h"

namespace drive {

// Every file under `folder` (the built web client; the folder itself may be a link), with its path in our origin: "/" and its
// path below the folder, "/"-separated. Links and anything but regular files and folders are
// refused rather than followed or skipped: the table must hold exactly what the build made, and
// nothing the build folder points at elsewhere.
Result<std::vector<WebFile>> read_web_folder(std::filesystem::path const& folder);

}
