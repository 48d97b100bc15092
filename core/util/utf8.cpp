/*
 * Checks text in one forward pass, choosing the sequence length from the lead byte and then
 * testing the bytes after it. Empty text is valid.
 */
#include "core/util/utf8.h"

#include <cstdint>

namespace drive {

bool is_valid_utf8(std::string_view text)
{
    size_t i = 0;
    size_t size = text.size();
    auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    // The bound is tested before the read, so a sequence cut off by the end of the text fails
    // here.
    auto continuation = [&](size_t at) { return at < size && (byte(at) & 0xC0) == 0x80; };
    while (i < size) {
        uint8_t lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Leads C0 and C1 could only encode ASCII in two bytes, so they fall through to the final
        // refusal.
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (!continuation(i + 1))
                return false;
            i += 2;
            continue;
        }
        if (lead >= 0xE0 && lead <= 0xEF) {
            if (!continuation(i + 1) || !continuation(i + 2))
                return false;
            uint8_t second = byte(i + 1);
            // E0 9F BF would be U+07FF, which fits two bytes; ED A0 80 would be U+D800.
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0))
                return false; // overlong, or a surrogate
            i += 3;
            continue;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3))
                return false;
            uint8_t second = byte(i + 1);
            if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90))
                return false; // overlong, or above U+10FFFF
            i += 4;
            continue;
        }
        return false;
    }
    return true;
}

}
