#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/utf8.h"

// Absolute local paths as the file-status model meets them: texts of "/"-separated components,
// where repeated and trailing separators do not matter.
namespace drive {

// The path of `absolute_path` relative to `root_folder`, its names joined by "/", the empty path
// for the folder itself. Nothing when the folder is not a prefix component by component (so
// "/x/B" is not a prefix of "/x/Bc"), or when a remaining component is "." or ".." or is not
// valid UTF-8.
std::optional<std::string> overlay_relative_path(std::string_view root_folder, std::string_view absolute_path);

// The absolute path of `relative` inside `folder`; the empty relative path gives the folder.
std::string overlay_absolute_path(std::string_view folder, std::string_view relative);

// Equality and order component by component: "/a/b" sorts before "/a-c" and equals "/a//b/".
bool same_local_path(std::string_view a, std::string_view b);
struct ComponentOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

}
