/*
 * Converts between UTF-8 bytes and Unicode scalar values without ever reporting an error: bad
 * input turns into U+FFFD. lossy_utf8 repairs text by decoding and encoding it again, and copies
 * it unchanged when it is already valid.
 */
#include "desktop/sync/text.h"

#include <array>
#include <cstdint>

#include "core/util/utf8.h"

namespace drive {

std::u32string decode_utf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto byte = uint8_t(text[i]);
        size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        char32_t value = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            auto next = uint8_t(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        // Indexed by sequence length. A smaller value means an overlong form: C0 AF decodes to
        // 0x2F, below 0x80, and is refused. Surrogates and values above 0x10FFFF are refused too.
        static constexpr std::array<char32_t, 5> smallest { 0, 0, 0x80, 0x800, 0x10000 };
        valid = valid && value >= smallest[length] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        if (!valid) {
            out.push_back(U'\uFFFD');
            // Skips one byte, not the announced length, so good text after a broken start
            // survives: E2 41 gives U+FFFD and then "A".
            ++i;
            continue;
        }
        out.push_back(value);
        i += length;
    }
    return out;
}

// Expects scalar values and does not check them. U+20AC, for example, takes the three-byte branch
// and becomes E2 82 AC.
std::string encode_utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string lossy_utf8(std::string_view text)
{
    if (is_valid_utf8(text))
        return std::string(text);
    return encode_utf8(decode_utf8(text));
}

}
