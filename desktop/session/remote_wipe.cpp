// The careful removal of what a remote wipe deletes.

#include "desktop/session/remote_wipe.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/file_io.h"
#include "core/util/json.h"

namespace drive {

namespace {

// A path's components with both separators and without empty ones; an absolute path starts
// with the empty component, so "/a" and "a" differ.
std::vector<std::string_view> components(std::string_view text)
{
    // For example "/a//b/" gives "", "a" and "b": doubled and trailing separators add nothing.
    std::vector<std::string_view> parts;
    if (!text.empty() && (text.front() == '/' || text.front() == '\\'))
        parts.emplace_back();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// `inner` lies in `outer` or is it, compared by components.
bool lies_within(std::filesystem::path const& inner, std::filesystem::path const& outer)
{
    auto inner_parts = components(inner.native());
    auto outer_parts = components(outer.native());
    // Besides being the right answer, this keeps std::equal from reading past the end of the
    // shorter list, since it is given no end for the second one.
    if (outer_parts.size() > inner_parts.size())
        return false;
    return std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

// Removes the entry `name` of the folder `parent`: a folder with its content, walked by
// handle, anything else as itself. 0, or the first error met (ENOENT: it was gone already).
int remove_entry_at(int parent, char const* name, bool is_folder)
{
    if (!is_folder) {
        if (::unlinkat(parent, name, 0) == 0)
            return 0;
        if (errno != EISDIR)
            return errno;
        // It became a folder meanwhile.
    }
    // The open is relative to the parent's handle and refuses a link as the last component, so the
    // walk does not follow a link out of the tree.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Swapped for a link or a file since it was listed: removed as what it is now.
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
        return errno;
    }
    // On success the stream owns fd and closedir closes it; only the failure path closes it by
    // hand. Until then fd also serves as the parent handle for the children.
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        int error = errno;
        ::close(fd);
        return error;
    }
    int first_error = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be cleared before each call.
        errno = 0;
        dirent* entry = ::readdir(folder);
        if (!entry) {
            if (errno != 0 && first_error == 0)
                first_error = errno;
            break;
        }
        std::string_view entry_name(entry->d_name);
        if (entry_name == "." || entry_name == "..")
            continue;
        bool child_is_folder = entry->d_type == DT_DIR;
        // Some file systems do not report a type. If the lookup fails too, the entry is tried as a
        // file, and EISDIR from unlinkat still leads to the folder path.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            child_is_folder = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        int error = remove_entry_at(fd, entry->d_name, child_is_folder);
        // A child that is already gone is no failure. Other errors are kept while the walk goes
        // on, so one stubborn entry does not save its siblings.
        if (error != 0 && error != ENOENT && first_error == 0)
            first_error = error;
    }
    ::closedir(folder);
    // Fails as not empty when a child stayed behind; the child's own error was met first and is
    // the one returned.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && first_error == 0)
        first_error = errno;
    return first_error;
}

}

// Compares by components, so "/a/b" and "/a/b/" count as the same folder.
bool contains_path(std::vector<std::filesystem::path> const& paths, std::filesystem::path const& path)
{
    auto wanted = components(path.native());
    for (auto const& candidate : paths) {
        if (components(candidate.native()) == wanted)
            return true;
    }
    return false;
}

// Judges the path by its text alone, without touching the disk. It refuses relative paths, paths
// with dot components, paths of fewer than three names, and the data folder, the home folder and
// any folder above them. A folder inside either can pass: with home "/home/a", "/home/a/Drive"
// does.
bool is_safe_to_delete(std::filesystem::path const& path, std::filesystem::path const& data_folder,
    std::filesystem::path const& home)
{
    if (path.empty() || !path.is_absolute())
        return false;
    size_t names = 0;
    for (auto const& part : path) {
        // The comparisons below do not resolve dots: "/home/a/x/.." would count as four names yet
        // mean "/home/a".
        if (part == "." || part == "..")
            return false;
        // The root and the empty last component left by a trailing slash are not names.
        if (!part.empty() && part != path.root_name() && part != path.root_directory())
            ++names;
    }
    if (names < 3)
        return false;
    if (lies_within(data_folder, path))
        return false;
    // A home folder may be one name below the root or four; the count above cannot know.
    if (!home.empty() && lies_within(home, path))
        return false;
    return true;
}

void remove_path(std::filesystem::path const& path, RemovalReport& report)
{
    // lstat looks at a link itself, so a link to a folder is unlinked and its target stays.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // A path that does not exist, or whose parent is not a folder, goes into neither list.
        if (errno != ENOENT && errno != ENOTDIR)
            report.failed.push_back(path);
        return;
    }
    int error = 0;
    if (!S_ISDIR(status.st_mode)) {
        error = ::unlink(path.c_str()) == 0 ? 0 : errno;
    } else {
        // The walk needs a parent and an entry name. "/a/b/c/" has an empty file name, so one step
        // up gives "/a/b/c", then the parent "/a/b" and the entry "c".
        auto normal = path.lexically_normal();
        if (!normal.has_filename())
            normal = normal.parent_path();
        int parent = ::open(normal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) {
            error = errno;
        } else {
            error = remove_entry_at(parent, normal.filename().c_str(), true);
            ::close(parent);
        }
    }
    if (error == 0)
        report.removed.push_back(path);
    else if (error != ENOENT)
        report.failed.push_back(path);
}

RemovalReport remove_paths(std::vector<std::filesystem::path> const& paths)
{
    RemovalReport report;
    for (auto const& path : paths)
        remove_path(path, report);
    return report;
}

// A refused folder is listed as skipped and does not stop the others. The entries in the data
// folder have fixed names and are removed without that check.
RemovalReport remove_sync_data(std::filesystem::path const& data_folder, std::vector<std::filesystem::path> const& folders,
    std::filesystem::path const& home)
{
    RemovalReport report;
    for (auto const& folder : folders) {
        if (is_safe_to_delete(folder, data_folder, home))
            remove_path(folder, report);
        else
            report.skipped.push_back(folder);
    }
    // sync.json goes last, so a run cut short before it leaves the file that
    // binding_folders_from_file reads.
    for (char const* name : { "stores", "stream-temp", "sync.json" })
        remove_path(data_folder / name, report);
    return report;
}

// A file that is missing, unreadable or of the wrong shape gives an empty list rather than an
// error, and a malformed binding is passed over without losing the rest.
std::vector<std::filesystem::path> binding_folders_from_file(std::filesystem::path const& data_folder)
{
    std::vector<std::filesystem::path> folders;
    auto text = read_whole_file(data_folder / "sync.json");
    if (!text)
        return folders;
    auto json = parse_json(*text);
    if (!json || !json->is_object())
        return folders;
    auto bindings = json->find("bindings");
    if (bindings == json->end() || !bindings->is_array())
        return folders;
    for (auto const& binding : *bindings) {
        if (!binding.is_object())
            continue;
        for (char const* key : { "folder", "copyFolder" }) {
            auto value = binding.find(key);
            if (value == binding.end() || !value->is_string())
                continue;
            auto const& folder = value->get_ref<std::string const&>();
            // The first spelling of a folder is kept, so "/d/x" followed by "/d/x/" is listed
            // once.
            if (!folder.empty() && !contains_path(folders, folder))
                folders.emplace_back(folder);
        }
    }
    return folders;
}

}
