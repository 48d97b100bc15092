/*
 * Cleans, fills and formats short interface texts. Stripping walks the input one UTF-8 sequence at
 * a time, drops directional controls and copies malformed bytes unchanged; isolating wraps that
 * result, so the added pair is the only one in the text and stays balanced. Filling placeholders
 * and formatting sizes are independent of this and of each other, and no state is kept between
 * calls.
 */
#include "desktop/shell/label_text.h"

#include <cstdio>

namespace drive {

namespace {

// Length of the well-formed UTF-8 sequence at `text[at]`, or 0 when none starts there.
size_t sequence_length(std::string_view text, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Some leads narrow the range of the second byte: after E0 it starts at A0 to bar overlong
        // forms, after ED it ends at 9F to bar surrogates.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs at least 90 to bar overlong forms, and F4 stops at 8F so that nothing passes
        // U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

bool is_bidi_control(std::string_view sequence)
{
    // U+202A..U+202E are E2 80 AA..AE; U+2066..U+2069 are E2 81 A6..A9.
    if (sequence.size() != 3 || static_cast<unsigned char>(sequence[0]) != 0xE2)
        return false;
    auto second = static_cast<unsigned char>(sequence[1]);
    auto third = static_cast<unsigned char>(sequence[2]);
    return (second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

}

std::string strip_bidi_controls(std::string_view text)
{
    std::string kept;
    kept.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t length = sequence_length(text, at);
        // Moving on by a single byte lets decoding resume at the next valid lead: in 61 E2 80 the
        // cut-off E2 and then the 80 are each copied alone.
        if (length == 0) {
            kept += text[at++];
            continue;
        }
        std::string_view sequence = text.substr(at, length);
        if (!is_bidi_control(sequence))
            kept += sequence;
        at += length;
    }
    return kept;
}

std::string isolate_label(std::string_view text)
{
    return "\u2068" + strip_bidi_controls(text) + "\u2069";
}

std::string fill_placeholders(std::string_view template_text, std::vector<std::pair<std::string_view, std::string>> const& values)
{
    std::string text(template_text);
    for (auto const& [name, value] : values) {
        std::string placeholder = "{" + std::string(name) + "}";
        std::string filled;
        size_t from = 0;
        for (;;) {
            size_t found = text.find(placeholder, from);
            if (found == std::string::npos)
                break;
            filled.append(text, from, found - from);
            filled += value;
            from = found + placeholder.size();
        }
        // A placeholder is at least its two braces long, so a match moves `from` past 0; 0 means
        // nothing matched and the text stays as it is.
        if (from == 0)
            continue;
        filled.append(text, from, std::string::npos);
        text = std::move(filled);
    }
    return text;
}

std::string format_bytes(int64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes < 0 ? 0 : bytes) + " B";
    static char const* const units[] = { "KB", "MB", "GB", "TB", "PB" };
    double x = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // 1048575 / 1024 is just under 1024, so it stays in KB and prints as 1024.0; the bound on
    // `unit` keeps larger values in PB.
    while (x >= 1024.0 && unit + 1 < std::size(units)) {
        x /= 1024.0;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", x);
    std::string number(buffer);
    if (number.ends_with(".0"))
        number.resize(number.size() - 2);
    return number + " " + units[unit];
}

}
