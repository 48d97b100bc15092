#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/manifest/content_manifest.h"
#include "core/util/result.h"

// Opening things under a synced folder. Only regular files and folders are ever opened: a FIFO
// would block the caller forever and a device is not content. Below the drive's folder no
// symbolic link is ever followed, so no operation reaches outside it.
namespace drive {

// An owned file descriptor; closed when destroyed. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    void reset();

private:
    int m_fd = -1;
};

// Io errors of local files that have no errno of their own.
std::error_category const& local_file_category();
// "not a regular file": a link, folder, FIFO, socket or device where a file was to be read.
CoreError not_regular_file_error();
bool is_not_regular_file(CoreError const& error);
// "unexpected end of file": a file ended before the bytes asked for.
CoreError unexpected_end_error();
bool is_unexpected_end(CoreError const& error);

// Opens a regular file for reading relative to `folder_fd` (AT_FDCWD for plain paths) with
// O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and checks with fstat that it is a regular file; anything
// else, a link included, fails with not_regular_file_error().
Result<UniqueFd> open_regular_file_at(int folder_fd, std::string const& name);

// Opens the folder at the drive-relative `relative` under `root` one part at a time, never
// following a link below `root` (a link on the way fails with ELOOP, a file with ENOTDIR).
// Every part is checked by join_local_path's rules first, with its InvalidValue error.
Result<UniqueFd> open_folder_beneath(std::string_view root, std::string_view relative);

// The folder that holds the item at the non-empty `relative`, opened as above, with the item's
// name. An empty `relative` (the drive folder itself) fails with InvalidValue.
struct FolderAndName {
    UniqueFd folder;
    std::string name;
};
Result<FolderAndName> open_parent_beneath(std::string_view root, std::string_view relative);

// The regular file at `relative` under `root`, opened as above.
Result<UniqueFd> open_file_beneath(std::string_view root, std::string_view relative);

// A ByteSource over an open file with an 8 KiB buffer: a read at least as large as the buffer
// goes straight to the file when nothing is buffered, so large reads cost no extra copy.
class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd)
        : m_fd(fd)
    {
    }
    FileSource(FileSource const&) = delete;
    FileSource& operator=(FileSource const&) = delete;

    Result<size_t> read(std::span<uint8_t> buffer) override;

private:
    int m_fd; // borrowed
    size_t m_position = 0;
    size_t m_filled = 0;
    std::array<uint8_t, 8192> m_buffer;
};

// A file time as nanoseconds since the epoch: 0 before 1970, saturated far in the future.
int64_t time_ns_since_epoch(int64_t seconds, int64_t nanoseconds);

// read(2) until it returns something other than EINTR; Io on failure.
Result<size_t> read_some(int fd, std::span<uint8_t> buffer);

}
