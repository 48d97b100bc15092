#pragma once

// UTF-8 text taken apart into Unicode scalar values and put back together.

#include <string>
#include <string_view>

namespace drive {

// The scalar values of `text`; a byte that starts no valid sequence stands for U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// `text` with every invalid byte replaced by U+FFFD: paths from disk made fit to show.
std::string lossy_utf8(std::string_view text);

}
