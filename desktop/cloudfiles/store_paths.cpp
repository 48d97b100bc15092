/*
 * Translates between local paths and store paths and takes store paths apart. relative_path
 * compares path components as text, so links and ".." are not resolved and the disk is not read.
 * The helpers that return a string_view point into their argument, which must outlive the result.
 */
#include "desktop/cloudfiles/store_paths.h"

#include <algorithm>

#include "core/model/local_path.h"
#include "core/util/utf8.h"
#include "desktop/cloudfiles/cloud_errors.h"

namespace drive {

Result<std::filesystem::path> root_path_join(std::filesystem::path const& folder, std::string_view store_path)
{
    auto joined = join_local_path(folder.string(), store_path);
    if (!joined)
        return fail(cloud_error("unsafe_name"));
    return std::filesystem::path(std::move(*joined));
}

std::optional<std::string> relative_path(std::filesystem::path const& folder, std::filesystem::path const& local)
{
    auto base = folder.begin();
    auto path = local.begin();
    // A trailing separator shows up as an empty last component; it does not count.
    auto skip_empty = [](auto& it, auto const& end) {
        while (it != end && it->empty())
            ++it;
    };
    // Walks both paths in step until the folder's components run out; what is left of the local
    // path is the result.
    for (;;) {
        skip_empty(base, folder.end());
        skip_empty(path, local.end());
        if (base == folder.end())
            break;
        // The local path ended first, as "/d" does below "/d/Drive", or a component differs.
        if (path == local.end() || base->native() != path->native())
            return std::nullopt;
        ++base;
        ++path;
    }
    std::string result;
    for (; path != local.end(); ++path) {
        auto const& name = path->native();
        if (name.empty())
            continue;
        if (!is_valid_utf8(name))
            return std::nullopt;
        if (!result.empty())
            result.push_back('/');
        result += name;
    }
    return result;
}

size_t path_depth(std::string_view store_path) { return size_t(std::count(store_path.begin(), store_path.end(), '/')); }

std::string_view parent_store_path(std::string_view store_path)
{
    auto slash = store_path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : store_path.substr(0, slash);
}

std::string_view store_path_name(std::string_view store_path)
{
    auto slash = store_path.rfind('/');
    return slash == std::string_view::npos ? store_path : store_path.substr(slash + 1);
}

bool is_at_or_below(std::string_view path, std::string_view folder)
{
    // Without this case "x" would fail the "/" test below, although everything lies below the
    // root.
    if (folder.empty())
        return true;
    if (!path.starts_with(folder))
        return false;
    // The size check comes first and keeps the index in range. For "ab" and "a" the next byte is
    // "b", so it is not below.
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}
