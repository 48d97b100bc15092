#pragma once

#include <filesystem>

#include "desktop/context/embedded_file_table.h"

namespace drive {

// The table embed_web_files made of testdata/web (with the brand mark), linked into the tests.
EmbeddedFileTable const& fixture_web_files();

// The folder that table was made from.
inline std::filesystem::path fixture_web_folder() { return DRIVE_WEB_FIXTURE_DIR; }

}
