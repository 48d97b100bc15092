#pragma once

#include <string_view>

namespace drive {

// The application's version, as the generated context, "--version" and the device record carry
// it. A semantic version.
inline constexpr std::string_view app_version_text = "0.1.0";

}
