/*
 * Turns a placeholder's identity into its text form and back, so that whatever the formatter
 * writes the parser reads as an equal value.
 */
#include "desktop/cloudfiles/file_identity.h"

#include "core/util/utf8.h"

namespace drive {

std::string format_file_identity(FileIdentity const& identity)
{
    std::string text = identity.node_id.to_string();
    text += ':';
    if (identity.revision)
        text += identity.revision->to_string();
    if (identity.pending)
        text += '!';
    return text;
}

std::optional<FileIdentity> parse_file_identity(std::string_view bytes)
{
    if (!is_valid_utf8(bytes))
        return std::nullopt;
    auto colon = bytes.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto node = parse_id(bytes.substr(0, colon));
    if (!node)
        return std::nullopt;
    FileIdentity identity { *node, std::nullopt, false };
    auto rest = bytes.substr(colon + 1);
    // The mark comes off before the revision is parsed, since the id parser would reject it. Only
    // one is taken: with "!!" the second stays in rest and fails as an id.
    if (!rest.empty() && rest.back() == '!') {
        identity.pending = true;
        rest.remove_suffix(1);
    }
    if (!rest.empty()) {
        auto revision = parse_id(rest);
        if (!revision)
            return std::nullopt;
        identity.revision = *revision;
    }
    return identity;
}

}
