/*
 * Unpacks a zstd-compressed tar held in memory below a folder, creating files and folders through
 * directory descriptors rather than joined paths. extract_package reads the entry headers in
 * archive order: path_parts splits the name, folder_beneath walks and creates the folders, and for
 * a regular file write_file copies the data the reader is then positioned on. Folders made on the
 * way collect in one list, which is flushed in reverse after the last entry. The first failure
 * ends the run.
 */
#include "desktop/platform/package_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/manifest/local_file.h"

namespace drive {

namespace {

struct ArchiveDeleter {
    // Freeing also closes the archive, so the early returns of extract_package need no cleanup of
    // their own.
    void operator()(archive* reader) const { archive_read_free(reader); }
};

CoreError io_error(int error_number, std::string const& what)
{
    std::error_code code(error_number, std::generic_category());
    return CoreError::io(code, what + ": " + code.message());
}

CoreError refused(std::string const& path, std::string const& why)
{
    return CoreError::invalid_value("the package entry \"" + path + "\" " + why);
}

CoreError archive_error(archive* reader)
{
    // libarchive returns null when no error text is set, and a std::string must not be built from
    // null.
    char const* text = archive_error_string(reader);
    return CoreError::invalid_value(std::string("the package cannot be read: ") + (text ? text : "unknown archive error"));
}

// The parts of an entry's path, "." parts and empty parts dropped.
Result<std::vector<std::string>> path_parts(std::string const& path)
{
    if (path.empty())
        return fail(refused(path, "has no name"));
    // Has to be tested before the split, which would drop the empty first part and turn "/a/b"
    // into "a/b".
    if (path.front() == '/')
        return fail(refused(path, "has an absolute path"));
    std::vector<std::string> parts;
    size_t start = 0;
    // A start equal to the size gets one more round, which yields an empty part. "a/./b/" splits
    // into "a", ".", "b" and "", and leaves {"a", "b"}.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        // Refused wherever it stands, even in "a/../b", which would end up inside the folder.
        if (part == "..")
            return fail(refused(path, "leads out of its folder"));
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

Result<UniqueFd> open_folder_at(int parent, std::string const& name, std::string const& path)
{
    // O_NOFOLLOW guards only the last part of a path; it is enough here because `name` is a single
    // part.
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOTDIR || errno == ELOOP)
            return fail(refused(path, "needs a folder where the package has a file"));
        return fail(io_error(errno, "cannot open the folder of " + path));
    }
    return folder;
}

// Opens (creating where missing) the folder `parts` names below `root`, one part at a time.
Result<UniqueFd> folder_beneath(int root, std::vector<std::string> const& parts, size_t count, std::string const& path,
    std::vector<std::string>& created)
{
    // The walk replaces `current` at each step, so it starts from a duplicate and leaves `root` to
    // the caller. A count of 0 returns the duplicate itself.
    UniqueFd current(::dup(root));
    if (!current.valid())
        return fail(io_error(errno, "cannot open the package folder"));
    std::string relative;
    for (size_t i = 0; i < count; ++i) {
        relative += (relative.empty() ? "" : "/") + parts[i];
        // Only folders made here are recorded, parents before children: "a", then "a/b". EEXIST
        // may also mean a file of that name, which open_folder_at then turns down.
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) == 0)
            created.push_back(relative);
        else if (errno != EEXIST)
            return fail(io_error(errno, "cannot create the folder of " + path));
        current = TRY(open_folder_at(current.get(), parts[i], path));
    }
    return current;
}

Result<void> write_file(archive* reader, int folder, std::string const& name, mode_t mode, int64_t size, std::string const& path)
{
    // O_EXCL keeps a later entry from overwriting an earlier file. A folder already standing under
    // that name ends in EEXIST too.
    UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) {
        if (errno == EEXIST)
            return fail(refused(path, "appears twice"));
        return fail(io_error(errno, "cannot create " + path));
    }
    while (true) {
        void const* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        // The block belongs to the reader and lasts until the next call. Its offset may jump ahead
        // in a sparse entry, leaving a hole.
        int status = archive_read_data_block(reader, &block, &length, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return fail(archive_error(reader));
        auto const* bytes = static_cast<char const*>(block);
        while (length > 0) {
            // A write may be short: if 4 of 10 bytes at offset 100 are taken, the next round
            // writes 6 at 104.
            ssize_t written = ::pwrite(file.get(), bytes, length, offset);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return fail(io_error(errno, "cannot write " + path));
            }
            bytes += written;
            offset += written;
            length -= size_t(written);
        }
    }
    // A sparse tail is not written as blocks; the size makes it whole.
    if (size >= 0 && ::ftruncate(file.get(), size) != 0)
        return fail(io_error(errno, "cannot size " + path));
    // The mode given to openat passed through the umask; the package's bits are meant as stated.
    if (::fchmod(file.get(), mode) != 0)
        return fail(io_error(errno, "cannot set the rights of " + path));
    // Comes after the size and mode are set, so that they are flushed along with the data.
    if (::fsync(file.get()) != 0)
        return fail(io_error(errno, "cannot flush " + path));
    // Closed by hand because a destructor could not report the error; release() first gives up
    // ownership, so the descriptor is not closed twice.
    if (::close(file.release()) != 0)
        return fail(io_error(errno, "cannot close " + path));
    return {};
}

Result<void> sync_folder(int root, std::string const& relative)
{
    // openat fails on an empty path, so the root itself is opened as ".".
    UniqueFd folder(::openat(root, relative.empty() ? "." : relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return fail(io_error(errno, "cannot open " + relative));
    if (::fsync(folder.get()) != 0)
        return fail(io_error(errno, "cannot flush " + relative));
    return {};
}

}

Result<void> extract_package(std::string_view package, std::filesystem::path const& folder)
{
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid())
        return fail(io_error(errno, "cannot open " + folder.string()));

    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return fail(CoreError::from_errno(ENOMEM));
    archive_read_support_filter_zstd(reader.get());
    archive_read_support_format_tar(reader.get());
    // The reader works on the caller's bytes in place, so `package` must stay valid until the loop
    // ends.
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return fail(archive_error(reader.get()));

    std::vector<std::string> created;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return fail(archive_error(reader.get()));
        char const* raw_path = archive_entry_pathname(entry);
        std::string path = raw_path ? raw_path : "";
        auto parts = TRY(path_parts(path));
        auto type = archive_entry_filetype(entry);
        // Checked apart from the type, since a hard link in a tar can carry the type of a regular
        // file.
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
            return fail(refused(path, "is a link"));
        if (type == AE_IFDIR) {
            // An entry such as "./" names the root, which exists already.
            if (!parts.empty())
                TRY(folder_beneath(root.get(), parts, parts.size(), path, created));
            continue;
        }
        if (type != AE_IFREG)
            return fail(refused(path, "is neither a regular file nor a folder"));
        if (parts.empty())
            return fail(refused(path, "has no name"));
        // Parents are created even when the package has no entries for them; the last part is left
        // for write_file.
        auto parent = TRY(folder_beneath(root.get(), parts, parts.size() - 1, path, created));
        // Drops set-id and sticky bits and write rights for group and others, then ensures the
        // owner can read and write: 04777 becomes 0755, and 0444 becomes 0644.
        mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
        int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        TRY(write_file(reader.get(), parent.get(), parts.back(), mode, size, path));
    }
    // Children first, so that each folder is flushed after the names written into it.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        TRY(sync_folder(root.get(), *it));
    // The root is never in `created`, so the names made directly in it need this flush.
    TRY(sync_folder(root.get(), ""));
    return {};
}

}
