/*
 * Each lookup starts from a folder already held open, and O_NOFOLLOW applies to every part of the
 * path below the root, not just the last. A file is reached in three steps: its path is split into
 * parent and name, the parent is walked down to a descriptor, and the name is opened inside that
 * folder.
 */
#include "core/fs/beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/model/local_path.h"

namespace drive {

Result<UniqueFd> open_regular_file_at(int folder_fd, std::string const& name)
{
    int fd;
    do {
        // O_NONBLOCK makes opening a FIFO without a writer return at once, so the fstat below gets
        // the chance to refuse it.
        fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // O_NOFOLLOW reports a link as ELOOP, whose system text ("too many levels of symbolic
        // links") would only puzzle a user.
        if (errno == ELOOP)
            return fail(not_regular_file_error());
        return fail(CoreError::from_errno(errno));
    }
    UniqueFd file(fd);
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        return fail(CoreError::from_errno(errno));
    if (!S_ISREG(status.st_mode))
        return fail(not_regular_file_error());
    return file;
}

Result<UniqueFd> open_folder_beneath(std::string_view root, std::string_view relative)
{
    // The joined path is dropped because only the check matters: a ".." part would otherwise let
    // openat climb out of the root.
    TRY(join_local_path(root, relative));
    std::string root_path(root);
    // No O_NOFOLLOW here, so the root itself may be a link.
    UniqueFd folder(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return fail(CoreError::from_errno(errno));
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        std::string part(relative.substr(start, end - start));
        start = end + 1;
        if (part.empty())
            continue;
        int fd = ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(CoreError::from_errno(errno));
        folder = UniqueFd(fd);
    }
    return folder;
}

Result<FolderAndName> open_parent_beneath(std::string_view root, std::string_view relative)
{
    TRY(join_local_path(root, relative));
    while (relative.ends_with('/'))
        relative.remove_suffix(1);
    // "a/b" gives parent "a" and name "b"; a lone "b" gives an empty parent, for which
    // open_folder_beneath returns the root.
    size_t slash = relative.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    if (name.empty())
        return fail(CoreError::invalid_value("unsafe local path " + std::string(relative)));
    auto folder = TRY(open_folder_beneath(root, parent));
    return FolderAndName { std::move(folder), std::string(name) };
}

Result<UniqueFd> open_file_beneath(std::string_view root, std::string_view relative)
{
    auto parent = TRY(open_parent_beneath(root, relative));
    return open_regular_file_at(parent.folder.get(), parent.name);
}

}
