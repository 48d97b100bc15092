#pragma once

#include <string_view>

namespace drive {

// The application's version, as the generated context, "--version" and the device record carry
// it: a semantic version set by the build (DRIVE_VERSION, by default the project's), so a
// package of a version reports that version everywhere.
extern std::string_view const app_version_text;

}
