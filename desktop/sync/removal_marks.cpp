/*
 * Leaves an empty file beside a database as a note that its removal is unfinished, and turns such
 * files in a folder back into database paths. Writing and clearing both take the name from
 * removal_mark_path, and the listing strips the same suffix, so a listed path is the one that was
 * marked.
 */
#include "desktop/sync/removal_marks.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

#include "core/fs/file_io.h"

namespace drive {

namespace {

constexpr std::string_view mark_suffix = ".removed";
constexpr std::string_view database_suffix = ".sqlite";
constexpr std::string_view stream_database_suffix = ".stream.sqlite";

}

std::filesystem::path removal_mark_path(std::filesystem::path const& database)
{
    return std::filesystem::path(database.native() + std::string(mark_suffix));
}

Result<void> mark_removal_left(std::filesystem::path const& database)
{
    auto mark = removal_mark_path(database);
    return write_file_replacing(std::filesystem::path(mark.native() + ".tmp"), mark, {});
}

Result<void> clear_removal_mark(std::filesystem::path const& database) { return remove_if_present(removal_mark_path(database)); }

std::vector<std::filesystem::path> marked_removals(std::filesystem::path const& stores_dir)
{
    std::vector<std::filesystem::path> databases;
    DIR* listing = ::opendir(stores_dir.c_str());
    if (!listing)
        return databases;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (!name.ends_with(mark_suffix))
            continue;
        auto database_name = name.substr(0, name.size() - mark_suffix.size());
        // "b.stream.sqlite" also ends with ".sqlite", so it needs the check of its own; the size
        // check drops a bare ".sqlite".
        if (database_name.size() <= database_suffix.size() || !database_name.ends_with(database_suffix)
            || database_name.ends_with(stream_database_suffix))
            continue;
        struct stat status {};
        // Without AT_SYMLINK_NOFOLLOW a link to a real mark would pass as a regular file.
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue;
        databases.push_back(stores_dir / std::string(database_name));
    }
    ::closedir(listing);
    // readdir gives no fixed order.
    std::sort(databases.begin(), databases.end());
    return databases;
}

}
