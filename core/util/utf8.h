#pragma once

#include <string_view>

namespace drive {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off
// sequence. Names that fail cannot be sent to the service or shown, so they are never synced.
bool is_valid_utf8(std::string_view text);

}
