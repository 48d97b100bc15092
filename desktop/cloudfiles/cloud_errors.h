#pragma once

#include <string_view>

#include "core/util/core_error.h"

// Failures of the on-demand drive folders are short texts that callers compare or turn into
// event codes, never show: "unknown_domain", "folder", "open", "unsafe_name", "remove",
// "move", "parent", "temp", "copy", "path", or "hresult:0x…" from the platform layer. Each
// travels as a CoreError whose message() is the text.
namespace drive {

// NotFound for "unknown_domain" and "path", InvalidValue for "unsafe_name", Io otherwise.
CoreError cloud_error(std::string_view text);

// The short text of any error of this layer (an hresult error keeps its "hresult:0x…").
inline std::string const& cloud_error_text(CoreError const& error) { return error.message(); }

}
