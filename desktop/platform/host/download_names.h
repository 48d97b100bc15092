#pragma once

// Where a download of the page lands. Its name comes from the service (a link's download
// attribute, an archive's Content-Disposition), so it is cleaned before it touches the disk: the
// file always lands directly inside the downloads folder and never replaces a file there.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive {

// The name with "/", NUL and every other control character (C0, DEL, C1), the invisible
// direction marks that can disguise an extension, and bytes that are not UTF-8 removed; "", "."
// and ".." become "download"; cut to 255 bytes on a character boundary, the extension kept.
std::string download_file_name(std::string_view suggested);

// `name` ("report.pdf") with " (n)" before its extension ("report (2).pdf"), still within 255
// bytes. A leading dot does not start an extension.
std::string numbered_file_name(std::string_view name, unsigned number);

// Creates the empty file the download is written to, directly in `folder`: `name`, or the first
// of "name (1)", "name (2)", … that does not exist yet. Never follows a link in the folder's
// place of the name and never replaces anything. `name` must come from download_file_name.
Result<std::filesystem::path> reserve_download_file(std::filesystem::path const& folder, std::string_view name);

}
