/*
 * Adds up file sizes on disk with plain POSIX calls. The recursive walk keeps a stack of open
 * folder descriptors instead of paths and looks up each name relative to its parent's descriptor,
 * so below the top folder no full path is resolved again. Name lists and database sizes look at
 * one folder level only. The caller's budget is changed in place, which is how successive walks
 * draw on the same allowance.
 */
#include "desktop/cache/cache_measure.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "core/manifest/local_file.h"
#include "core/util/utf8.h"

namespace drive {

namespace {

constexpr uint64_t size_limit = uint64_t(std::numeric_limits<int64_t>::max());

// Reads a folder given as an open descriptor; the descriptor is taken over.
class FolderReader {
public:
    explicit FolderReader(int fd)
        : m_dir(fd >= 0 ? ::fdopendir(fd) : nullptr)
    {
        // fdopendir owns the descriptor only when it succeeds, so after a failure it has to be
        // closed here or it would leak.
        if (fd >= 0 && !m_dir)
            ::close(fd);
    }
    FolderReader(FolderReader const&) = delete;
    FolderReader& operator=(FolderReader const&) = delete;
    ~FolderReader()
    {
        if (m_dir)
            ::closedir(m_dir);
    }
    bool valid() const { return m_dir != nullptr; }
    // The descriptor still belongs to the DIR: use it for relative lookups, but do not close it.
    int fd() const { return ::dirfd(m_dir); }
    // The next name other than "." and ".."; nullptr at the end or on an error.
    char const* next()
    {
        while (dirent* entry = ::readdir(m_dir)) {
            std::string_view name(entry->d_name);
            // The name lies in storage of the DIR and holds only until the next call, so a caller
            // that keeps it must copy it.
            if (name != "." && name != "..")
                return entry->d_name;
        }
        return nullptr;
    }

private:
    DIR* m_dir;
};

int open_folder(std::filesystem::path const& folder)
{
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}

WalkBudget WalkBudget::start(int64_t entries, std::chrono::milliseconds time)
{
    return WalkBudget { entries, std::chrono::steady_clock::now() + time };
}

// Both operands are clamped before the addition: two values of at most 2^63 - 1 add up to at most
// 2^64 - 2, which fits in uint64_t, so the sum cannot wrap before the outer clamp.
uint64_t saturating_sum(uint64_t a, uint64_t b) { return std::min(size_limit, std::min(size_limit, a) + std::min(size_limit, b)); }

std::vector<std::string> list_files_with_suffix(std::filesystem::path const& folder, std::string_view suffix)
{
    std::vector<std::string> names;
    FolderReader reader(open_folder(folder));
    if (!reader.valid())
        return names;
    while (char const* entry = reader.next()) {
        std::string_view name(entry);
        if (!name.ends_with(suffix) || !is_valid_utf8(name))
            continue;
        struct stat status {};
        if (::fstatat(reader.fd(), entry, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t database_size(std::filesystem::path const& folder, std::string_view name)
{
    uint64_t total = 0;
    for (auto const* companion : { "", "-wal", "-shm" }) {
        auto path = folder / (std::string(name) + companion);
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            total = saturating_sum(total, uint64_t(status.st_size));
    }
    return total;
}

FolderSize dir_size(std::filesystem::path const& folder, WalkBudget& budget)
{
    FolderSize size;
    // Folders to read, each as a descriptor opened beneath its parent without following links.
    std::vector<UniqueFd> stack;
    stack.emplace_back(open_folder(folder));
    while (!stack.empty()) {
        UniqueFd current = std::move(stack.back());
        stack.pop_back();
        if (!current.valid())
            continue;
        // release() hands the descriptor to the reader; if UniqueFd kept it as well, it would be
        // closed twice.
        FolderReader reader(current.release());
        if (!reader.valid())
            continue;
        while (char const* name = reader.next()) {
            // Tested before each entry, so an empty folder is not partial even with a spent
            // budget. With 3 entries left and five in the tree, three are looked at and the fourth
            // ends the walk.
            if (budget.entries_left <= 0 || std::chrono::steady_clock::now() >= budget.deadline) {
                size.partial = true;
                return size;
            }
            budget.entries_left--;
            struct stat status {};
            if (::fstatat(reader.fd(), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(status.st_mode))
                continue;
            if (S_ISDIR(status.st_mode)) {
                // A failed open pushes an invalid descriptor, which the outer loop skips; the
                // folder has already cost one budget entry.
                stack.emplace_back(::openat(reader.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                continue;
            }
            size.bytes = saturating_sum(size.bytes, uint64_t(std::max<off_t>(status.st_size, 0)));
        }
    }
    return size;
}

}
