#include "core/stream/staging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <time.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/manifest/local_file.h"

namespace drive {

namespace {

CoreError io_error(int error_number, std::string const& what, std::filesystem::path const& path)
{
    std::error_code code(error_number, std::generic_category());
    return CoreError::io(code, what + " " + path.string() + ": " + code.message());
}

Result<void> copy_bytes(int from, int to, std::filesystem::path const& target)
{
    bool use_sendfile = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t copied;
        if (use_sendfile) {
            copied = ::sendfile(to, from, nullptr, size_t(1) << 30);
            if (copied < 0 && (errno == EINVAL || errno == ENOSYS)) {
                use_sendfile = false;
                continue;
            }
        } else {
            buffer.resize(size_t(1) << 20);
            copied = ::read(from, buffer.data(), buffer.size());
            for (ssize_t done = 0; copied > 0 && done < copied;) {
                ssize_t written = ::write(to, buffer.data() + done, size_t(copied - done));
                if (written < 0 && errno != EINTR)
                    return fail(io_error(errno, "cannot write", target));
                done += std::max<ssize_t>(written, 0);
            }
        }
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            return fail(io_error(errno, "cannot copy to", target));
        }
        if (copied == 0)
            return {};
    }
}

// Copies the regular file `source` to the new file `target` (mode 0600, never through a link)
// and flushes it.
// A failed copy removes what it wrote.
Result<void> copy_regular_file(std::filesystem::path const& source, std::filesystem::path const& target)
{
    auto from = TRY(open_regular_file_at(AT_FDCWD, source.string()));
    // The source was opened non-blocking to keep a FIFO from hanging the open; a regular file
    // reads the same either way.
    UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid())
        return fail(io_error(errno, "cannot create", target));
    auto copied = copy_bytes(from.get(), to.get(), target);
    // On disk before the write that names it is committed: a crash must not leave a committed
    // upload of a short file. Flushed here, outside the database lock, it also keeps the commit's
    // own flush from queueing behind the whole copy.
    if (copied && ::fdatasync(to.get()) != 0)
        copied = fail(io_error(errno, "cannot flush", target));
    if (copied && ::close(to.release()) != 0)
        copied = fail(io_error(errno, "cannot write", target));
    if (!copied)
        ::unlink(target.c_str());
    return copied;
}

bool is_regular_file_itself(std::filesystem::path const& path, int& error_number)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        error_number = errno;
        return false;
    }
    error_number = 0;
    return S_ISREG(status.st_mode);
}

}

std::filesystem::path staged_path(std::filesystem::path const& stage, Uuid write_id)
{
    return stage / write_id.to_string();
}

Result<IncomingContents> IncomingContents::take(std::filesystem::path const& stage, std::filesystem::path const& source)
{
    std::error_code code;
    std::filesystem::create_directories(stage, code);
    if (code)
        return fail(CoreError::io(code, "cannot create " + stage.string() + ": " + code.message()));
    int error_number = 0;
    if (!is_regular_file_itself(source, error_number)) {
        if (error_number != 0)
            return fail(io_error(error_number, "cannot read", source));
        return fail(not_regular_file_error());
    }
    auto temporary = stage / (std::string(incoming_prefix) + new_id().to_string());
    std::optional<IncomingContents> incoming;
    if (::rename(source.c_str(), temporary.c_str()) == 0) {
        incoming.emplace(IncomingContents(source, temporary, true));
        // The source may have been swapped for a link between the test and the move; such a
        // thing goes back and is refused.
        if (!is_regular_file_itself(temporary, error_number))
            return fail(not_regular_file_error());
        // Whoever wrote the file may not have flushed it: a crash after the commit must not
        // leave a queued upload of a short file, which could never be sent.
        UniqueFd moved(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!moved.valid() || ::fdatasync(moved.get()) != 0)
            return fail(io_error(errno, "cannot flush", temporary));
    } else {
        TRY(copy_regular_file(source, temporary));
        incoming.emplace(IncomingContents(source, temporary, false));
    }
    // The new file's entry and allocation reach the journal now, not with the commit's flush,
    // which runs under the database lock and would otherwise wait for a large copy's metadata.
    UniqueFd folder(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || ::fsync(folder.get()) != 0)
        return fail(io_error(errno, "cannot flush", stage));
    return std::move(*incoming);
}

IncomingContents::IncomingContents(IncomingContents&& other) noexcept
    : m_source(std::move(other.m_source))
    , m_current(std::move(other.m_current))
    , m_moved(other.m_moved)
    , m_active(std::exchange(other.m_active, false))
{
}

IncomingContents::~IncomingContents() { undo(); }

void IncomingContents::undo()
{
    if (!m_active)
        return;
    m_active = false;
    if (m_moved) {
        // Back under the source's name unless something new took it meanwhile. Where that
        // fails (the name taken, the folder gone) the contents stay in the stage folder rather
        // than being lost.
        (void)::renameat2(AT_FDCWD, m_current.c_str(), AT_FDCWD, m_source.c_str(), RENAME_NOREPLACE);
        return;
    }
    ::unlink(m_current.c_str());
}

Result<uint64_t> IncomingContents::place(std::filesystem::path const& target)
{
    if (::rename(m_current.c_str(), target.c_str()) != 0)
        return fail(io_error(errno, "cannot stage", target));
    m_current = target;
    struct stat status;
    if (::lstat(m_current.c_str(), &status) != 0)
        return fail(io_error(errno, "cannot read", target));
    return uint64_t(status.st_size);
}

void IncomingContents::keep()
{
    if (!m_active)
        return;
    m_active = false;
    if (!m_moved)
        ::unlink(m_source.c_str());
}

void StagedRemovals::run()
{
    for (auto const& path : m_paths)
        ::unlink(path.c_str());
    m_paths.clear();
}

void sweep_incoming(std::filesystem::path const& stage, std::chrono::milliseconds age)
{
    std::error_code code;
    std::filesystem::directory_iterator entries(stage, code);
    if (code)
        return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto ns_of = [](struct timespec const& time) { return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; };
    int64_t cutoff = ns_of(now) - int64_t(age.count()) * 1'000'000;
    for (auto const& entry : entries) {
        auto name = entry.path().filename().string();
        if (!name.starts_with(incoming_prefix))
            continue;
        struct stat status;
        // Every write to a file and its rename refresh its status change time, so a file whose
        // time is this old belongs to no create still running.
        if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && ns_of(status.st_ctim) < cutoff)
            ::unlink(entry.path().c_str());
    }
}

}
