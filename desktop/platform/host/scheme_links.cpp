/*
 * Recognises arguments that begin with a given scheme and a colon and rebuilds each with the
 * scheme in lower case.
 */
#include "desktop/platform/host/scheme_links.h"

namespace drive {

namespace {

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}

std::optional<std::string> scheme_link(std::string_view argument, std::string_view scheme)
{
    if (argument.size() <= scheme.size() || argument[scheme.size()] != ':')
        return std::nullopt;
    // Only the argument's letters are lowered, so `scheme` must be passed in lower case:
    // "Tarvik-Drive:Open" becomes "tarvik-drive:Open".
    for (size_t i = 0; i < scheme.size(); ++i)
        if (lower_ascii(argument[i]) != scheme[i])
            return std::nullopt;
    std::string link(scheme);
    link += argument.substr(scheme.size());
    return link;
}

std::vector<std::string> scheme_links(std::vector<std::string> const& arguments, std::string_view scheme)
{
    std::vector<std::string> links;
    for (auto const& argument : arguments)
        if (auto link = scheme_link(argument, scheme))
            links.push_back(std::move(*link));
    return links;
}

}
