#pragma once

// Helpers for the texts the web client sends for the tray and the notifications: the native
// side only fills their placeholders, with names, sizes and versions kept in their own
// direction inside right-to-left text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drive {

// Removes U+202A..U+202E and U+2066..U+2069; every other character stays (U+200E, U+200F and
// U+061C included).
std::string strip_bidi_controls(std::string_view text);

// U+2068, the text without bidirectional controls, U+2069.
std::string isolate_label(std::string_view text);

// For each (name, value) in order, replaces every "{name}" of the current text with the value.
// Sequential on purpose: a value inserted for an earlier name is searched again for later
// names. Placeholders with other names stay.
std::string fill_placeholders(std::string_view template_text, std::vector<std::pair<std::string_view, std::string>> const& values);

// "0 B" for 0 and below, "1023 B", then KB, MB, GB, TB, PB with one decimal rounded half to even
// and a trailing ".0" dropped: 1280 is "1.2 KB", 1048575 is "1024 KB", 2^60 is "1024 PB".
std::string format_bytes(int64_t bytes);

}
