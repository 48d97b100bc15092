/*
 * Moves everything in one folder into another, into or out of a root's tree, without overwriting
 * what is there. move_entries starts a recursive walk that merges folders of the same name and
 * gives other clashing entries a free name. Each entry is renamed where possible and copied then
 * deleted across file systems. On the way out, placeholder state is removed and files whose
 * content is not on disk are deleted instead of moved. A failure does not stop the walk: the entry
 * stays behind, the rest go on, and the first error is returned.
 */
#include "desktop/platform/cloudfiles/folder_moves.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "desktop/platform/cloudfiles/cf_result.h"
#include "desktop/platform/cloudfiles/placeholder_files.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"

namespace drive {

namespace {

// A dangling link counts as taken, since links are not followed. So does a name that cannot be
// checked, for instance after EACCES: only ENOENT proves it free.
bool name_taken(int folder_fd, std::string const& name)
{
    struct stat status {};
    return ::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The first failure is kept; later ones only count.
void note(std::optional<CoreError>& first, int error_number)
{
    if (!first)
        first = hresult_from_errno_error(error_number);
}

Result<void> copy_file(int from_folder, std::string const& from_name, int to_folder, std::string const& to_name,
    struct stat const& status)
{
    // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since it was
    // examined.
    UniqueFd source(::openat(from_folder, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source.valid())
        return fail(hresult_from_errno_error(errno));
    // O_EXCL makes a name that was taken in the meantime an error. It also means the file that
    // `failed` unlinks is one created here.
    UniqueFd target(::openat(to_folder, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        status.st_mode & 07777));
    if (!target.valid())
        return fail(hresult_from_errno_error(errno));
    // Takes the error as an argument because unlinkat may change errno before the result is built.
    auto failed = [&](int error) {
        ::unlinkat(to_folder, to_name.c_str(), 0);
        return fail(hresult_from_errno_error(error));
    };
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t count = ::read(source.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failed(errno);
        if (count == 0)
            break;
        ssize_t written = 0;
        // One write may take less than it was given: if 600000 of 1048576 bytes go out, the next
        // write starts at 600000 with 448576 left.
        while (written < count) {
            ssize_t part = ::write(target.get(), buffer.data() + written, static_cast<size_t>(count - written));
            if (part < 0 && errno == EINTR)
                continue;
            if (part < 0)
                return failed(errno);
            written += part;
        }
    }
    // move_entry deletes the source after this returns, so the data must have reached the disk
    // first.
    if (::fsync(target.get()) != 0)
        return failed(errno);
    // Set after the last write, which would otherwise replace the modification time.
    timespec const times[2] = { status.st_atim, status.st_mtim };
    ::futimens(target.get(), times);
    return {};
}

// Moves one entry that is not a folder to `to_name` in `to_folder`.
Result<void> move_entry(int from_folder, std::string const& name, int to_folder, std::string const& to_name,
    struct stat const& status)
{
    // A rename keeps the entry as it is and fails if the target name exists. Only EXDEV, two
    // different file systems, leads on to the copy below.
    if (::renameat2(from_folder, name.c_str(), to_folder, to_name.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EXDEV)
        return fail(hresult_from_errno_error(errno));
    if (S_ISLNK(status.st_mode)) {
        // Some file systems report a link size of 0; the buffer is then 4097 bytes. readlinkat
        // adds no terminator, so the string is cut to the returned length.
        std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 4096) + 1, '\0');
        ssize_t size = ::readlinkat(from_folder, name.c_str(), target.data(), target.size());
        if (size < 0)
            return fail(hresult_from_errno_error(errno));
        target.resize(static_cast<size_t>(size));
        if (::symlinkat(target.c_str(), to_folder, to_name.c_str()) != 0)
            return fail(hresult_from_errno_error(errno));
    } else if (S_ISREG(status.st_mode)) {
        TRY(copy_file(from_folder, name, to_folder, to_name, status));
    } else {
        return fail(hresult_error(hresult_fail)); // FIFOs, sockets and devices are left alone
    }
    // The source goes last, so a failure before this point loses nothing. If this unlink fails,
    // both copies exist and the move counts as failed.
    if (::unlinkat(from_folder, name.c_str(), 0) != 0)
        return fail(hresult_from_errno_error(errno));
    return {};
}

void move_folder_entries(int from_fd, int to_fd, EntryMoveMode mode, std::optional<CoreError>& first, int depth)
{
    // Bounds the recursion, where each level also keeps two descriptors open.
    if (depth > 4096) {
        note(first, ELOOP);
        return;
    }
    auto entries = list_folder(from_fd);
    if (!entries) {
        if (!first)
            first = entries.error();
        return;
    }
    for (auto const& entry : *entries) {
        struct stat status {};
        if (::fstatat(from_fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            note(first, errno);
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            UniqueFd source(::openat(from_fd, entry.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!source.valid()) {
                note(first, errno);
                continue;
            }
            if (mode == EntryMoveMode::OutOfTree)
                (void)clear_placeholder_state(proc_fd_path(source.get()));
            struct stat existing {};
            // Only a real folder is merged into. A file or a link of that name, even a link to a
            // folder, makes the moved folder take a free name.
            bool merge = ::fstatat(to_fd, entry.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode);
            std::string name = entry.name;
            if (!merge) {
                if (name_taken(to_fd, name))
                    name = free_name(to_fd, name, true);
                // Out of the tree every file is looked at, so a folder never moves whole.
                if (mode == EntryMoveMode::IntoTree
                    && ::renameat2(from_fd, entry.name.c_str(), to_fd, name.c_str(), RENAME_NOREPLACE) == 0)
                    continue;
                // errno comes from the renameat2 above, which ran because the mode is IntoTree.
                // After EXDEV the folder is created anew and its entries are moved one by one.
                if (mode == EntryMoveMode::IntoTree && errno != EXDEV) {
                    note(first, errno);
                    continue;
                }
                if (::mkdirat(to_fd, name.c_str(), status.st_mode & 07777) != 0) {
                    note(first, errno);
                    continue;
                }
            }
            UniqueFd target(::openat(to_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target.valid()) {
                note(first, errno);
                continue;
            }
            move_folder_entries(source.get(), target.get(), mode, first, depth + 1);
            ::unlinkat(from_fd, entry.name.c_str(), AT_REMOVEDIR); // stays when something could not move
            continue;
        }
        if (mode == EntryMoveMode::OutOfTree && S_ISREG(status.st_mode)) {
            UniqueFd file(::openat(from_fd, entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!file.valid()) {
                note(first, errno);
                continue;
            }
            // If the state cannot be read, it is unknown whether the content is complete, so the
            // file stays where it is.
            auto state = read_placeholder_state(proc_fd_path(file.get()));
            if (!state) {
                if (!first)
                    first = state.error();
                continue;
            }
            if (!state->content_local(status.st_size)) {
                // Nothing of it is worth keeping that the service does not hold.
                if (::unlinkat(from_fd, entry.name.c_str(), 0) != 0)
                    note(first, errno);
                continue;
            }
            if (state->placeholder()) {
                // Cleared before the move, so the file arrives as a plain one. If that fails, it
                // is not moved.
                auto cleared = clear_placeholder_state(proc_fd_path(file.get()));
                if (!cleared) {
                    if (!first)
                        first = cleared.error();
                    continue;
                }
            }
        }
        std::string name = entry.name;
        if (name_taken(to_fd, name))
            name = free_name(to_fd, name, false);
        auto moved = move_entry(from_fd, entry.name, to_fd, name, status);
        if (!moved && !first)
            first = moved.error();
    }
}

}

// Puts a number before the last extension, starting at 2: "a.txt" becomes "a (2).txt", then "a
// (3).txt", and "a.tar.gz" becomes "a.tar (2).gz". A leading dot starts no extension, so
// ".profile" becomes ".profile (2)", and a folder "v1.2" becomes "v1.2 (2)". The name is only free
// at the time of the check; the move itself must still refuse to overwrite.
std::string free_name(int folder_fd, std::string_view name, bool folder)
{
    std::string_view stem = name;
    std::string_view extension;
    if (!folder) {
        auto dot = name.rfind('.');
        if (dot != std::string_view::npos && dot > 0) {
            stem = name.substr(0, dot);
            extension = name.substr(dot);
        }
    }
    std::string candidate;
    for (int n = 2; n < 100'000; ++n) {
        candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
        if (!name_taken(folder_fd, candidate))
            break;
    }
    return candidate; // after that many, a taken name makes the move fail rather than overwrite
}

// An error does not mean that nothing moved: entries handled before and after the failure are
// already in their new place.
Result<void> move_entries(int from_fd, int to_fd, EntryMoveMode mode)
{
    std::optional<CoreError> first;
    move_folder_entries(from_fd, to_fd, mode, first, 0);
    if (first)
        return fail(*first);
    return {};
}

}
