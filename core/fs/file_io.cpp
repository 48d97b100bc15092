/*
 * Reads, replaces and removes whole files by path, and words each failure with the step, the path
 * and the system's text. Replacing runs in a fixed order: write the temporary, flush it, close it,
 * rename it, flush the folder. An error at any step ends the sequence there.
 */
#include "core/fs/file_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/unique_fd.h"

namespace drive {

namespace {

// The caller passes errno in before anything here can change it; the text reads like "cannot open
// /a/b: No such file or directory".
CoreError io_error(int error_number, std::string const& what, std::filesystem::path const& path)
{
    std::error_code code(error_number, std::generic_category());
    return CoreError::io(code, what + " " + path.string() + ": " + code.message());
}

}

Result<std::string> read_whole_file(std::filesystem::path const& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return fail(io_error(errno, "cannot open", path));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(io_error(errno, "cannot read", path));
        }
        if (got == 0)
            break;
        bytes.append(buffer, size_t(got));
    }
    return bytes;
}

Result<void> write_file_replacing(std::filesystem::path const& temporary, std::filesystem::path const& target, std::string_view bytes)
{
    // Never through a link planted at the temporary name, and private even when an older
    // temporary was left with wider rights: these files can hold secrets.
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0)
        return fail(io_error(errno, "cannot create", temporary));
    // The mode given to open counts only for a newly created file, so a leftover keeps its old
    // rights until this call, which must come before the first byte is written.
    if (::fchmod(file.get(), 0600) != 0)
        return fail(io_error(errno, "cannot make private", temporary));
    while (!bytes.empty()) {
        ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(io_error(errno, "cannot write", temporary));
        }
        bytes.remove_prefix(size_t(written));
    }
    // Flushed before the rename, or a crash could leave the target's name on a file whose content
    // never reached the disk.
    if (::fsync(file.get()) != 0)
        return fail(io_error(errno, "cannot flush", temporary));
    // Closed by hand so that a failure is reported before the target is touched.
    if (file.close() != 0)
        return fail(io_error(errno, "cannot close", temporary));
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(io_error(errno, "cannot rename onto", target));
    // The rename itself is only durable once the folder is flushed; without it a crash can
    // leave the old name or an empty file.
    auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // From here on a failure is reported although the target already has its new content.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return fail(io_error(errno, "cannot open", folder));
    if (::fsync(directory.get()) != 0)
        return fail(io_error(errno, "cannot flush", folder));
    return {};
}

Result<void> remove_if_present(std::filesystem::path const& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(io_error(errno, "cannot remove", path));
    return {};
}

}
