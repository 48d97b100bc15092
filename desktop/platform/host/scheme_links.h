#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drive {

// The application's URL scheme.
inline constexpr std::string_view url_scheme = "tarvik-drive";

// `argument` as a link of `scheme` when its scheme (the text before the first ":") is `scheme`
// in any letter case; the scheme is written in lower case and nothing else changes.
std::optional<std::string> scheme_link(std::string_view argument, std::string_view scheme = url_scheme);

// The arguments that are links of `scheme`, in their order, as scheme_link writes them.
std::vector<std::string> scheme_links(std::vector<std::string> const& arguments, std::string_view scheme = url_scheme);

}
