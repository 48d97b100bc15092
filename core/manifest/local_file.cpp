#include "core/manifest/local_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/model/local_path.h"

namespace drive {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

int UniqueFd::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

namespace {

enum class LocalFileError {
    NotRegularFile = 1,
    UnexpectedEnd = 2,
};

class LocalFileCategory final : public std::error_category {
public:
    char const* name() const noexcept override { return "local file"; }
    std::string message(int value) const override
    {
        switch (LocalFileError(value)) {
        case LocalFileError::NotRegularFile:
            return "not a regular file";
        case LocalFileError::UnexpectedEnd:
            return "unexpected end of file";
        }
        return "local file error";
    }
};

}

std::error_category const& local_file_category()
{
    static LocalFileCategory const category;
    return category;
}

CoreError not_regular_file_error()
{
    return CoreError::io(std::error_code(int(LocalFileError::NotRegularFile), local_file_category()));
}

bool is_not_regular_file(CoreError const& error)
{
    return error.is(CoreError::Kind::Io)
        && error.io_code() == std::error_code(int(LocalFileError::NotRegularFile), local_file_category());
}

CoreError unexpected_end_error()
{
    return CoreError::io(std::error_code(int(LocalFileError::UnexpectedEnd), local_file_category()));
}

bool is_unexpected_end(CoreError const& error)
{
    return error.is(CoreError::Kind::Io)
        && error.io_code() == std::error_code(int(LocalFileError::UnexpectedEnd), local_file_category());
}

Result<UniqueFd> open_regular_file_at(int folder_fd, std::string const& name)
{
    int fd;
    do {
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
    TRY(join_local_path(root, relative));
    std::string root_path(root);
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

int64_t time_ns_since_epoch(int64_t seconds, int64_t nanoseconds)
{
    if (seconds < 0)
        return 0;
    if (seconds >= INT64_MAX / 1'000'000'000)
        return INT64_MAX;
    return seconds * 1'000'000'000 + nanoseconds;
}

Result<size_t> read_some(int fd, std::span<uint8_t> buffer)
{
    while (true) {
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count >= 0)
            return size_t(count);
        if (errno != EINTR)
            return fail(CoreError::from_errno(errno));
    }
}

Result<size_t> FileSource::read(std::span<uint8_t> buffer)
{
    if (m_position == m_filled && buffer.size() >= m_buffer.size())
        return read_some(m_fd, buffer);
    if (m_position == m_filled) {
        m_filled = TRY(read_some(m_fd, m_buffer));
        m_position = 0;
    }
    size_t count = std::min(buffer.size(), m_filled - m_position);
    std::memcpy(buffer.data(), m_buffer.data() + m_position, count);
    m_position += count;
    return count;
}

}
