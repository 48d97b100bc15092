#include "devservice/block_store.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace drive::dev {

std::filesystem::path BlockStore::path_of(ContentHash const& hash) const
{
    auto hex = hash.to_hex();
    return m_folder / hex.substr(0, 2) / hex;
}

bool BlockStore::has(ContentHash const& hash) const
{
    std::error_code error;
    return std::filesystem::is_regular_file(path_of(hash), error);
}

Result<void> BlockStore::put(ContentHash const& hash, std::string_view bytes) const
{
    static std::atomic<uint64_t> counter { 0 };
    auto target = path_of(hash);
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error)
        return fail(CoreError::io(error, "cannot create " + target.parent_path().string()));
    auto temporary = target;
    temporary += ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(CoreError::from_errno(errno));
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return fail(CoreError::from_errno(saved));
        }
        written += size_t(count);
    }
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        return fail(CoreError::from_errno(saved));
    }
    std::filesystem::rename(temporary, target, error);
    if (error) {
        ::unlink(temporary.c_str());
        return fail(CoreError::io(error, "cannot store block " + hash.to_hex()));
    }
    return {};
}

Result<std::optional<std::string>> BlockStore::get(ContentHash const& hash) const
{
    auto path = path_of(hash);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return fail(CoreError::from_errno(errno));
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            int saved = errno;
            ::close(fd);
            return fail(CoreError::from_errno(saved));
        }
        if (count == 0)
            break;
        bytes.append(buffer, size_t(count));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

}
