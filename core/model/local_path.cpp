/*
 * Checks names against two sets of rules, joins drive-relative paths onto a root on disk, and
 * walks up a node tree to build such a path. join_local_path puts each part that is not empty
 * through is_valid_windows_name, which starts with is_valid_name and then works on decoded
 * characters. node_path asks only for is_valid_name, so a path it returns can still be refused by
 * join_local_path.
 */
#include "core/model/local_path.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace drive {

namespace {

// Decodes one UTF-8 sequence at `position`; invalid bytes decode as themselves so rules about
// ASCII characters still apply to them.
char32_t decode_at(std::string_view text, size_t& position)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(position);
    // The top bits of the lead byte give the length: 0xC3 starts with 110, so two bytes. A stray
    // continuation byte such as 0x85 matches no pattern and counts as one character.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (position + length > text.size())
        length = 1;
    char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(position + i) & 0xC0) != 0x80) {
            // Only the lead byte is used up, so the byte that broke the sequence is decoded again
            // by itself. In 0xC3 followed by "." the final dot is still seen.
            length = 1;
            value = lead;
            break;
        }
        value = value << 6 | (byte(position + i) & 0x3F);
    }
    position += length;
    return value;
}

std::vector<char32_t> decode(std::string_view text)
{
    std::vector<char32_t> characters;
    characters.reserve(text.size());
    for (size_t position = 0; position < text.size();)
        characters.push_back(decode_at(text, position));
    return characters;
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_reserved_base(std::vector<char32_t> const& base)
{
    static constexpr std::array<std::string_view, 4> devices = { "con", "prn", "aux", "nul" };
    if (base.size() != 3 && base.size() != 4)
        return false;
    std::string lower;
    for (char32_t c : base) {
        if (c >= 0x80)
            return false;
        lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c));
    }
    if (lower.size() == 3)
        return std::find(devices.begin(), devices.end(), lower) != devices.end();
    // Four characters are left here, so index 3 is the digit: "com1" is reserved, "com0" is not,
    // and "com10" was turned away by the size check.
    return (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9';
}

}

bool is_valid_name(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.size() >= 256)
        return false;
    // The length 3 is given because the literal begins with NUL; without it the set would be empty
    // and reject nothing.
    return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

bool is_valid_windows_name(std::string_view name)
{
    if (!is_valid_name(name))
        return false;
    if (name.find_first_of("?*:\"<>|") != std::string_view::npos)
        return false;
    // Control characters are looked for in decoded text because a byte test would refuse good
    // letters: U+00C0 is stored as 0xC3 0x80, and 0x80 lies in the refused range.
    auto characters = decode(name);
    for (char32_t c : characters) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return false;
    }
    if (characters.back() == U' ' || characters.back() == U'.')
        return false;
    auto dot = std::find(characters.begin(), characters.end(), U'.');
    // "Con .tar.gz" gives "Con ", then "Con", which is reserved. A name with a leading dot has an
    // empty base and passes this check.
    std::vector<char32_t> base(characters.begin(), dot);
    while (!base.empty() && is_unicode_white_space(base.back()))
        base.pop_back();
    return !is_reserved_base(base);
}

bool is_ignored_name(std::string_view name)
{
    if (name.starts_with(temp_download_prefix))
        return true;
    static constexpr std::array<std::string_view, 6> exact = {
        "Icon\r", ".DS_Store", "Thumbs.db", ".localized", "desktop.ini", "$RECYCLE.BIN",
    };
    if (std::find(exact.begin(), exact.end(), name) != exact.end())
        return true;
    if (name.starts_with("~$"))
        return true;
    return name.starts_with(".~lock.") && name.ends_with("#");
}

Result<std::string> join_local_path(std::string_view root, std::string_view relative)
{
    std::string path(root);
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        auto part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        if (!is_valid_windows_name(part))
            return fail(CoreError::invalid_value("unsafe local path " + std::string(relative)));
        if (path.empty() || path.back() != '/')
            path.push_back('/');
        path += part;
    }
    return path;
}

std::optional<std::string> node_path(NodeMap const& tree, Uuid const& root_id, Uuid const& id)
{
    if (id == root_id)
        return std::string();
    std::vector<std::string_view> names;
    Uuid current = id;
    // The loop stops at root_id before looking it up, so the root's own name is neither checked
    // nor part of the path.
    while (current != root_id) {
        // This also ends a cycle. The test runs before a name is added, so 4097 names can be
        // collected, and a chain that needs a 4098th has no path.
        if (names.size() > 4096)
            return std::nullopt;
        auto it = tree.find(current);
        if (it == tree.end())
            return std::nullopt;
        // A name that could not stand alone (one holding "/", say) would land on another
        // node's path, so such a node has no path at all.
        if (!is_valid_name(it->second.name))
            return std::nullopt;
        names.push_back(it->second.name);
        if (!it->second.parent_id)
            return std::nullopt;
        current = *it->second.parent_id;
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.empty())
            path.push_back('/');
        path += *name;
    }
    return path;
}

bool compare_by_depth(std::string_view a, std::string_view b)
{
    // "b" has no slash and "a/a" has one, so "b" comes first although "a/a" is lower in byte
    // order.
    auto depth_a = std::count(a.begin(), a.end(), '/');
    auto depth_b = std::count(b.begin(), b.end(), '/');
    if (depth_a != depth_b)
        return depth_a < depth_b;
    return a < b;
}

}
