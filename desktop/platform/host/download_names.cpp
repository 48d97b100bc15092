/*
 * Turns a suggested name into one usable as a single file name and claims a free file for it.
 * download_file_name walks the text one UTF-8 sequence at a time, drops what is malformed or
 * unwanted, and shortens the stem so that the extension survives. reserve_download_file then tries
 * the name and its numbered variants until the kernel creates one that did not exist. Lengths are
 * counted in bytes throughout, and the code keeps no state between calls.
 */
#include "desktop/platform/host/download_names.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace drive {

namespace {

constexpr size_t longest_name = 255;
// A longer tail after the last dot is not treated as an extension worth keeping whole.
constexpr size_t longest_extension = 32;
// Together with the plain name this allows 10,000 attempts before reserving gives up.
constexpr unsigned most_numbers = 9999;

// The length of the UTF-8 sequence at `text[at]`, 0 when it is not one.
size_t sequence_length(std::string_view text, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // The leading bits give the length: 0xC3 starts two bytes, 0xE2 three and 0xF0 four. A
    // continuation byte such as 0x80, or 0xF8 and above, matches none and gives 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    uint32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t i = 1; i < length; ++i)
        point = (point << 6) | (byte(at + i) & 0x3F);
    // The value is checked against its length because C0 AF would otherwise decode to 0x2F, a
    // slash written in two bytes. Surrogates such as ED A0 80 (0xD800) are refused as well.
    bool overlong = (length == 2 && point < 0x80) || (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// Expects one whole sequence that sequence_length has accepted and repeats none of its checks. E2
// 80 AE gives 0x202E.
uint32_t code_point(std::string_view sequence)
{
    auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1)
        return lead;
    uint32_t point = sequence.size() == 2 ? lead & 0x1F : sequence.size() == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t i = 1; i < sequence.size(); ++i)
        point = (point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    return point;
}

bool removed(uint32_t point)
{
    if (point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) || point == '/')
        return true;
    // Left-to-right and right-to-left marks, embeddings and overrides, isolates.
    return point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// `text` cut to at most `limit` bytes without splitting a character.
std::string_view cut(std::string_view text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    // text[end] is the first byte left out; while it continues a character, that character would
    // be split. With two-byte letters and a limit of 255, the cut moves back to 254.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Where the extension begins (its dot), or the name's length when it has none to keep.
size_t extension_start(std::string_view name)
{
    size_t dot = name.rfind('.');
    // The length compared includes the dot, so up to 31 bytes may follow it. A dot in first place
    // marks a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > longest_extension)
        return name.size();
    return dot;
}

// `stem` + `middle` + `extension`, the stem cut so the whole fits.
std::string fit(std::string_view stem, std::string_view middle, std::string_view extension)
{
    // This unsigned subtraction must not wrap. It cannot with the callers here: the extension has
    // at most 32 bytes and a number's middle part at most 13, which leaves 210 or more for the
    // stem.
    size_t room = longest_name - middle.size() - extension.size();
    std::string name(cut(stem, room));
    name += middle;
    name += extension;
    return name;
}

}

std::string download_file_name(std::string_view suggested)
{
    std::string clean;
    for (size_t at = 0; at < suggested.size();) {
        size_t length = sequence_length(suggested, at);
        if (length == 0) {
            // Skipping a single byte lets the scan pick up again at the next valid character.
            ++at;
            continue;
        }
        auto sequence = suggested.substr(at, length);
        if (!removed(code_point(sequence)))
            clean += sequence;
        at += length;
    }
    // Tested after cleaning, since removing characters can produce these names: "/../" has become
    // ".." by now.
    if (clean.empty() || clean == "." || clean == "..")
        return "download";
    size_t dot = extension_start(clean);
    std::string_view name = clean;
    return fit(name.substr(0, dot), "", name.substr(dot));
}

std::string numbered_file_name(std::string_view name, unsigned number)
{
    size_t dot = extension_start(name);
    return fit(name.substr(0, dot), " (" + std::to_string(number) + ")", name.substr(dot));
}

Result<std::filesystem::path> reserve_download_file(std::filesystem::path const& folder, std::string_view name)
{
    // A slash would lead out of the folder, and a NUL would end the name early once it is passed
    // as a C string.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return fail(CoreError::invalid_value("not a file name: " + std::string(name)));
    // Candidates are created relative to this descriptor, so the folder's path is resolved once
    // for all attempts.
    int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return fail(CoreError::io(std::error_code(errno, std::generic_category()), "cannot open " + folder.string()));
    for (unsigned number = 0; number <= most_numbers; ++number) {
        std::string candidate = number == 0 ? std::string(name) : numbered_file_name(name, number);
        // O_EXCL makes the existence check and the creation one step, so two downloads cannot
        // claim the same name. A symbolic link counts as existing even when its target is missing.
        int fd = ::openat(directory, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            ::close(directory);
            return folder / candidate;
        }
        if (errno != EEXIST) {
            // errno is saved first because close may overwrite it. Errors other than a taken name
            // end the search, as another number would not help.
            int error = errno;
            ::close(directory);
            return fail(CoreError::io(std::error_code(error, std::generic_category()), "cannot create " + (folder / candidate).string()));
        }
    }
    ::close(directory);
    return fail(CoreError::invalid_value("every numbered name of " + std::string(name) + " is taken"));
}

}
