/*
 * Does the disk side of placeholders: creating them, converting, updating and dehydrating them,
 * and writing fetched bytes into them. Most operations take an O_PATH descriptor, reach the stored
 * state through its /proc path and reopen it when they need real access to the content. The stored
 * local ranges say which bytes are present, and a missing record means all of them. Claims shrink
 * before content is dropped and grow after bytes are written, so a stop in between costs another
 * fetch instead of passing a hole off as content. No lock is taken here, so callers must keep
 * concurrent changes of the same file apart between the read of its state and the last write.
 */
#include "desktop/platform/cloudfiles/placeholder_files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include "core/model/local_path.h"
#include "core/util/uuid.h"
#include "desktop/platform/cloudfiles/cf_result.h"

namespace drive {

namespace {

// Reads errno, so it has to be called before another system call can overwrite it. The create
// functions capture the error this way before their cleanup unlinks anything.
CoreError last_error() { return hresult_from_errno_error(errno); }

timespec time_of_ms(int64_t ms)
{
    timespec time {};
    time.tv_sec = static_cast<time_t>(ms / 1000);
    time.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
    // Division rounds toward zero, so times before 1970 give a negative remainder, which timespec
    // does not allow. For -1500 ms the first step gives -1 s and -500,000,000 ns, which becomes -2
    // s and +500,000,000 ns.
    if (time.tv_nsec < 0) {
        time.tv_sec -= 1;
        time.tv_nsec += 1'000'000'000;
    }
    return time;
}

Result<void> set_times(int fd, timespec access, timespec modified)
{
    timespec const times[2] = { access, modified };
    if (::futimens(fd, times) != 0)
        return fail(last_error());
    return {};
}

Result<void> check_identity(std::string_view identity)
{
    if (identity.size() > cf_max_identity_size)
        return fail(hresult_error(hresult_fail));
    return {};
}

// A folder has no content to fetch, so its size is passed as 0 whatever the metadata says.
Result<void> write_new_state(int fd, CfPlaceholderCreateInfo const& info)
{
    return write_new_placeholder_state(fd, info.identity, info.mark_in_sync, info.metadata.directory ? 0 : info.metadata.size);
}

// The file gets its size, state and times while it has no visible name, and its real name comes
// last. Nobody can therefore open a half-built placeholder under that name and take its holes for
// content.
Result<void> create_file_placeholder(int parent_fd, CfPlaceholderCreateInfo const& info)
{
    UniqueFd file(::openat(parent_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    std::string temporary;
    if (!file.valid()) {
        // A file system without unnamed files: build it under a hidden name and rename it.
        if (errno != EOPNOTSUPP && errno != EISDIR)
            return fail(last_error());
        temporary = std::string(temp_download_prefix) + "new-" + new_id().to_string();
        file = UniqueFd(::openat(parent_fd, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!file.valid())
            return fail(last_error());
    }
    // An unnamed file disappears when its descriptor closes; only the named fallback has to be
    // removed.
    auto discard = [&] {
        if (!temporary.empty())
            ::unlinkat(parent_fd, temporary.c_str(), 0);
    };
    auto built = [&]() -> Result<void> {
        // Extending an empty file allocates no data: it reports its full size but is one hole.
        // This also sets the modification time to now, which is why the times are written
        // afterwards.
        if (::ftruncate(file.get(), info.metadata.size) != 0)
            return fail(last_error());
        TRY(write_new_state(file.get(), info));
        auto time = time_of_ms(info.metadata.modified_ms);
        TRY(set_times(file.get(), time, time));
        if (temporary.empty()) {
            // Following the /proc link is how an O_TMPFILE file gets a name. An existing entry
            // makes linkat fail with EEXIST, and RENAME_NOREPLACE gives the fallback the same
            // guarantee.
            if (::linkat(AT_FDCWD, proc_fd_path(file.get()).c_str(), parent_fd, info.name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return fail(last_error());
        } else if (::renameat2(parent_fd, temporary.c_str(), parent_fd, info.name.c_str(), RENAME_NOREPLACE) != 0) {
            return fail(last_error());
        }
        return {};
    }();
    if (!built)
        discard();
    return built;
}

Result<void> create_folder_placeholder(int parent_fd, CfPlaceholderCreateInfo const& info)
{
    // Built under a hidden name first: a plain folder left by a crash would be taken for one
    // the user made.
    std::string temporary = std::string(temp_download_prefix) + "new-" + new_id().to_string();
    if (::mkdirat(parent_fd, temporary.c_str(), 0755) != 0)
        return fail(last_error());
    auto built = [&]() -> Result<void> {
        UniqueFd folder(::openat(parent_fd, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid())
            return fail(last_error());
        TRY(write_new_state(folder.get(), info));
        auto time = time_of_ms(info.metadata.modified_ms);
        TRY(set_times(folder.get(), time, time));
        // Without RENAME_NOREPLACE the rename would silently replace an empty folder that already
        // has this name.
        if (::renameat2(parent_fd, temporary.c_str(), parent_fd, info.name.c_str(), RENAME_NOREPLACE) != 0)
            return fail(last_error());
        return {};
    }();
    if (!built)
        ::unlinkat(parent_fd, temporary.c_str(), AT_REMOVEDIR);
    return built;
}

// Punches [range) out of the file; a range that ends at the end of the file takes its last
// partial block along, which a hole of the exact size would only zero.
Result<void> punch(int fd, ByteRange range, struct stat const& status)
{
    int64_t end = range.end;
    // Rounds the end up to a whole block: with a size of 10000 and blocks of 4096, the hole ends
    // at 12288 instead of 10000, so the third block is freed too. FALLOC_FL_KEEP_SIZE leaves the
    // file size at 10000.
    if (end >= status.st_size && status.st_blksize > 0)
        end = (status.st_size + status.st_blksize - 1) / status.st_blksize * status.st_blksize;
    if (end <= range.begin)
        return {};
    // A file system that cannot punch holes is no failure: the callers have already withdrawn the
    // claim on the range, so the old bytes merely keep their disk space.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, range.begin, end - range.begin) != 0 && errno != EOPNOTSUPP)
        return fail(last_error());
    return {};
}

Result<UniqueFd> writable(int path_fd)
{
    return reopen(path_fd, O_WRONLY);
}

// Every byte of a file whose local ranges are "all": [0, size).
ByteRanges whole(int64_t size)
{
    ByteRanges ranges;
    ranges.add({ 0, size });
    return ranges;
}

}

// Compares the paths name by name and not as strings, so /data/drive2 is not below /data/drive.
// For the root /data/drive/ the path /data/drive/a/../b/c gives "b/c", and the root itself gives
// an empty string. The disk is not consulted, so symbolic links are not resolved.
std::optional<std::string> relative_below(std::filesystem::path const& root, std::filesystem::path const& path)
{
    if (!root.is_absolute() || !path.is_absolute())
        return std::nullopt;
    auto normal_root = root.lexically_normal();
    auto normal_path = path.lexically_normal();
    auto root_it = normal_root.begin();
    auto path_it = normal_path.begin();
    for (; root_it != normal_root.end(); ++root_it) {
        if (root_it->empty())
            continue; // the empty name of a trailing separator
        while (path_it != normal_path.end() && path_it->empty())
            ++path_it;
        if (path_it == normal_path.end() || path_it->native() != root_it->native())
            return std::nullopt;
        ++path_it;
    }
    std::string relative;
    for (; path_it != normal_path.end(); ++path_it) {
        auto const& name = path_it->native();
        if (name.empty())
            continue;
        if (name == "." || name == "..")
            return std::nullopt;
        if (!relative.empty())
            relative += '/';
        relative += name;
    }
    return relative;
}

// Walks down one name at a time and follows no link, so a folder swapped for a link cannot lead
// out of the root. Repeated slashes are skipped: "a//b" opens a, then b. The names "." and ".."
// are refused before anything below the root is opened.
Result<UniqueFd> open_beneath(int root_fd, std::string_view relative, int flags)
{
    // Works on a duplicate, since the walk replaces its current descriptor at each step while
    // root_fd stays the caller's.
    UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
        return fail(last_error());
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos)
            slash = relative.size();
        std::string_view name = relative.substr(start, slash - start);
        if (!name.empty()) {
            if (name == "." || name == "..")
                return fail(hresult_error(hresult_fail));
            names.emplace_back(name);
        }
        start = slash + 1;
    }
    // An empty path means the root itself, opened anew with the requested flags.
    if (names.empty())
        return reopen(current.get(), flags);
    for (size_t i = 0; i < names.size(); ++i) {
        bool last = i + 1 == names.size();
        // Intermediate names must be real folders, so a link there fails. For the last name the
        // caller's flags decide: with O_PATH and without O_DIRECTORY, a link is opened as the link
        // itself.
        int open_flags = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        UniqueFd next(::openat(current.get(), names[i].c_str(), open_flags, 0));
        if (!next.valid())
            return fail(last_error());
        current = std::move(next);
    }
    return current;
}

// Splits at the last slash: "a/b/c.txt" opens a/b and returns "c.txt", while a bare "c.txt" has
// the root as its parent. The final name need not exist. A trailing slash leaves an empty name,
// which is refused.
Result<std::pair<UniqueFd, std::string>> open_parent_beneath(int root_fd, std::string_view relative)
{
    size_t slash = relative.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (!is_plain_name(name))
        return fail(hresult_error(hresult_fail));
    auto folder = TRY(open_beneath(root_fd, parent, O_PATH | O_DIRECTORY));
    return std::pair { std::move(folder), std::move(name) };
}

// Turns a descriptor that only names a file into one with the access asked for, without looking
// its path up again. O_NOFOLLOW is removed from the flags because it would apply to the /proc
// link, not to the file behind it.
Result<UniqueFd> reopen(int path_fd, int flags)
{
    // The O_PATH descriptor was opened without following a link and is never a link here, so
    // the magic link names the file itself.
    UniqueFd fd(::open(proc_fd_path(path_fd).c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC));
    if (!fd.valid())
        return fail(last_error());
    return fd;
}

Result<struct stat> stat_of(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return fail(last_error());
    return status;
}

CfEntryKind entry_kind(mode_t mode)
{
    if (S_ISREG(mode))
        return CfEntryKind::File;
    if (S_ISDIR(mode))
        return CfEntryKind::Folder;
    if (S_ISLNK(mode))
        return CfEntryKind::Link;
    return CfEntryKind::Other;
}

// Seconds are widened before the multiplication; the result fits in 64 bits until the year 2262.
int64_t modified_ns_of(struct stat const& status)
{
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

Result<std::vector<CfDirectoryEntry>> list_folder(int folder_fd)
{
    // An O_PATH descriptor cannot be read, and a new open also starts at the first entry.
    auto fd = TRY(reopen(folder_fd, O_RDONLY | O_DIRECTORY));
    int raw = fd.get();
    DIR* stream = ::fdopendir(raw);
    if (stream == nullptr)
        return fail(last_error());
    // The stream owns the descriptor from here on and closedir closes it. Releasing it earlier
    // would leak it when fdopendir fails.
    fd.release();
    std::vector<CfDirectoryEntry> entries;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before each call because the work on an entry, such as a failed fstatat, may have
    // set it.
    errno = 0;
    while (dirent* entry = ::readdir(stream)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        CfDirectoryEntry item { std::string(name), CfEntryKind::Other };
        switch (entry->d_type) {
        case DT_REG:
            item.kind = CfEntryKind::File;
            break;
        case DT_DIR:
            item.kind = CfEntryKind::Folder;
            break;
        case DT_LNK:
            item.kind = CfEntryKind::Link;
            break;
        // Some file systems do not report the type here, so the entry is looked up without
        // following a link. If it has vanished meanwhile, it stays in the list as Other.
        case DT_UNKNOWN: {
            struct stat status {};
            if (::fstatat(raw, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
                item.kind = entry_kind(status.st_mode);
            break;
        }
        default:
            break;
        }
        entries.push_back(std::move(item));
        errno = 0;
    }
    // Saved before closedir can change it. On an error the partial list is dropped, so a caller
    // does not take it for the whole folder.
    int error = errno;
    ::closedir(stream);
    if (error != 0)
        return fail(hresult_from_errno_error(error));
    return entries;
}

// Accepts exactly one path component of at most 255 bytes. A slash would reach into another
// folder, and a zero byte would cut the name short once it is passed as a C string.
bool is_plain_name(std::string_view name)
{
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

Result<void> create_placeholder_at(int parent_fd, CfPlaceholderCreateInfo const& info)
{
    if (!is_plain_name(info.name) || info.metadata.size < 0)
        return fail(hresult_error(hresult_fail));
    TRY(check_identity(info.identity));
    UniqueFd parent(::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return fail(last_error());
    if (info.metadata.directory)
        return create_folder_placeholder(parent.get(), info);
    return create_file_placeholder(parent.get(), info);
}

Result<CfAttributes> attributes_of(int path_fd)
{
    auto status = TRY(stat_of(path_fd));
    CfAttributes attributes;
    attributes.kind = entry_kind(status.st_mode);
    // A folder's own st_size depends on the file system, so its stamp uses 0. update_on_disk
    // builds its stamp the same way, so one taken here can serve as its expected stamp.
    attributes.stamp = { S_ISREG(status.st_mode) ? static_cast<int64_t>(status.st_size) : 0, modified_ns_of(status) };
    if (attributes.kind != CfEntryKind::File && attributes.kind != CfEntryKind::Folder)
        return attributes;
    auto state = TRY(read_placeholder_state(proc_fd_path(path_fd)));
    attributes.placeholder = state.placeholder();
    // The in-sync mark counts only together with an identity, because a conversion that stopped
    // halfway leaves the mark on a plain file.
    attributes.in_sync = state.placeholder() && state.in_sync;
    attributes.pin = state.pin;
    attributes.content_local = attributes.kind != CfEntryKind::File || state.content_local(status.st_size);
    return attributes;
}

Result<std::optional<CfPlaceholderInfo>> placeholder_info_of(int path_fd)
{
    auto status = TRY(stat_of(path_fd));
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return fail(hresult_error(hresult_fail));
    auto state = TRY(read_placeholder_state(proc_fd_path(path_fd)));
    // A plain file or folder is a valid result without a value; links and special files were
    // refused above as errors.
    if (!state.placeholder())
        return std::optional<CfPlaceholderInfo>();
    CfPlaceholderInfo info;
    info.identity = *state.identity;
    info.in_sync = state.in_sync;
    info.pin = state.pin;
    info.directory = S_ISDIR(status.st_mode);
    info.content_local = info.directory || state.content_local(status.st_size);
    return std::optional(std::move(info));
}

// Writes no local ranges: without such a record the whole content counts as present, which suits a
// file that was complete before.
Result<void> convert_on_disk(int path_fd, std::string_view identity, bool mark_in_sync)
{
    TRY(check_identity(identity));
    auto status = TRY(stat_of(path_fd));
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return fail(hresult_error(hresult_fail));
    auto path = proc_fd_path(path_fd);
    // The in-sync state first: a crash after it leaves a plain file, which is converted again.
    TRY(write_in_sync(path, mark_in_sync));
    return write_identity(path, identity);
}

Result<void> revert_on_disk(int path_fd)
{
    auto status = TRY(stat_of(path_fd));
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return fail(hresult_error(hresult_fail));
    auto path = proc_fd_path(path_fd);
    auto state = TRY(read_placeholder_state(path));
    // With the state gone, nothing would mark the missing ranges any more and their holes would
    // read as real zeros, so a partly local file is refused.
    if (S_ISREG(status.st_mode) && !state.content_local(status.st_size))
        return fail(hresult_error(hresult_fail));
    return clear_placeholder_state(path);
}

Result<void> set_pin_on_disk(int path_fd, CfPinState pin)
{
    auto status = TRY(stat_of(path_fd));
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return fail(hresult_error(hresult_fail));
    return write_pin(proc_fd_path(path_fd), pin);
}

// Returns true when local bytes were dropped and false when the range held none, in which case
// nothing is written. The in-sync and pin conditions apply only if the caller asks for them.
Result<bool> dehydrate_on_disk(int path_fd, ByteRange range, DehydrateChecks checks)
{
    auto status = TRY(stat_of(path_fd));
    if (!S_ISREG(status.st_mode))
        return fail(hresult_error(hresult_fail));
    auto path = proc_fd_path(path_fd);
    auto state = TRY(read_placeholder_state(path));
    if (!state.placeholder())
        return fail(hresult_error(hresult_fail));
    if ((checks.require_in_sync && !state.in_sync) || (checks.require_unpinned && state.pin == CfPinState::Pinned))
        return fail(hresult_error(hresult_fail));
    int64_t size = status.st_size;
    // Cut to the file: for a size of 10000, [8192, 20000) becomes [8192, 10000), and punch then
    // extends the hole to the end of the last block.
    range = { std::max<int64_t>(range.begin, 0), std::min(range.end, size) };
    ByteRanges local = state.local ? *state.local : whole(size);
    if (range.empty() || !local.intersects(range))
        return false;
    local.remove(range);
    // The claim goes first: if the punch fails or never runs, the range is fetched again although
    // its bytes may still be there. The reverse order could serve zeros as content.
    TRY(write_local_ranges(path, local, size));
    auto file = TRY(writable(path_fd));
    TRY(punch(file.get(), range, status));
    // Punching changes the modification time. Putting it back keeps the file's stamp, so freeing
    // space does not look like an edit.
    TRY(set_times(file.get(), status.st_atim, status.st_mtim));
    return true;
}

// All checks come before the first write, so a refused update leaves the file as it was. A failure
// later on can leave some steps done. The result says whether dehydration dropped local bytes; a
// smaller size alone does not count.
Result<bool> update_on_disk(int path_fd, CfUpdate const& update)
{
    auto status = TRY(stat_of(path_fd));
    bool directory = S_ISDIR(status.st_mode);
    if (!S_ISREG(status.st_mode) && !directory)
        return fail(hresult_error(hresult_fail));
    auto path = proc_fd_path(path_fd);
    auto state = TRY(read_placeholder_state(path));
    if (!state.placeholder())
        return fail(hresult_error(hresult_fail));
    // Refuses the update when size or modification time differ from what the caller last saw, so a
    // local edit made since then is not overwritten.
    if (update.expected_stamp) {
        CfFileStamp stamp { directory ? 0 : static_cast<int64_t>(status.st_size), modified_ns_of(status) };
        if (stamp != *update.expected_stamp)
            return fail(hresult_error(hresult_fail));
    }
    if (update.metadata && (update.metadata->directory != directory || update.metadata->size < 0))
        return fail(hresult_error(hresult_fail));
    if (update.identity)
        TRY(check_identity(*update.identity));
    if (update.dehydrate && directory)
        return fail(hresult_error(hresult_fail));

    bool dropped = false;
    UniqueFd file;
    if (!directory && (update.dehydrate || (update.metadata && update.metadata->size != status.st_size))) {
        int64_t old_size = status.st_size;
        int64_t new_size = update.metadata ? update.metadata->size : old_size;
        ByteRanges local = state.local ? *state.local : whole(old_size);
        if (update.dehydrate) {
            dropped = !local.empty();
            local = ByteRanges();
        }
        // Claims shrink before the content changes; bytes beyond the old end are not here.
        local.clip({ 0, std::min(old_size, new_size) });
        // Without dehydration, growing a fully local file from 1000 to 1500 bytes keeps the claim
        // [0, 1000) and leaves [1000, 1500) to be fetched. Shrinking it to 400 keeps [0, 400).
        TRY(write_local_ranges(path, local, new_size));
        file = TRY(writable(path_fd));
        if (new_size != old_size && ::ftruncate(file.get(), new_size) != 0)
            return fail(last_error());
        if (update.dehydrate && new_size > 0) {
            // Stat again, because punch works out the last block from st_size and the earlier
            // status holds the size before the truncation.
            auto resized = TRY(stat_of(file.get()));
            TRY(punch(file.get(), { 0, new_size }, resized));
        }
    }
    if (update.identity)
        TRY(write_identity(path, *update.identity));
    // Can only set the mark; false leaves the stored state as it is. It comes after the content
    // and the identity, so a failure in either does not newly mark the file in sync.
    if (update.mark_in_sync)
        TRY(write_in_sync(path, true));
    // Times come last because truncating and punching change them. An update that only dehydrates
    // gets its old times back.
    if (update.metadata || file.valid()) {
        // The content was not touched, so no descriptor is open yet. Setting times needs no write
        // access, and a folder cannot be opened for writing.
        if (!file.valid())
            file = TRY(reopen(path_fd, directory ? O_RDONLY | O_DIRECTORY : O_RDONLY));
        if (update.metadata) {
            auto time = time_of_ms(update.metadata->modified_ms);
            TRY(set_times(file.get(), time, time));
        } else {
            TRY(set_times(file.get(), status.st_atim, status.st_mtim));
        }
    }
    return dropped;
}

// Returns the local ranges after the write, or no value once the whole file is on disk. Bytes
// already present are kept, so a repeated or overlapping transfer does no harm to them.
Result<std::optional<ByteRanges>> write_transfer_on_disk(int path_fd, int64_t offset, std::span<uint8_t const> bytes)
{
    auto status = TRY(stat_of(path_fd));
    if (!S_ISREG(status.st_mode))
        return fail(hresult_error(hresult_fail));
    int64_t size = status.st_size;
    int64_t length = static_cast<int64_t>(bytes.size());
    // Compares with the space left instead of adding offset and length, which could overflow. For
    // a size of 100, offset 90 and length 20, 20 exceeds 10 and the transfer is refused.
    if (offset < 0 || offset > size || length > size - offset)
        return fail(hresult_error(hresult_fail));
    auto path = proc_fd_path(path_fd);
    auto local = TRY(read_local_ranges(path));
    if (!local)
        return local; // all on disk already: local content is never overwritten
    ByteRange range { offset, offset + length };
    auto gaps = local->missing(range);
    if (gaps.empty())
        return local;
    auto file = TRY(writable(path_fd));
    // With [0, 4096) local, a transfer of 8192 bytes at offset 0 has the single gap [4096, 8192),
    // which is filled from byte 4096 of the buffer.
    for (auto const& gap : gaps) {
        int64_t written = 0;
        // pwrite may store fewer bytes than asked, so the loop goes on from where it stopped.
        while (written < gap.length()) {
            ssize_t count = ::pwrite(file.get(), bytes.data() + (gap.begin - offset) + written,
                static_cast<size_t>(gap.length() - written), gap.begin + written);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return fail(last_error());
            }
            written += count;
        }
    }
    // Bringing content in is not an edit, so the times from before the write are restored.
    TRY(set_times(file.get(), status.st_atim, status.st_mtim));
    local->add(range);
    // Claimed only after every gap is written. If a write fails midway, none of this transfer is
    // recorded and its bytes are fetched again.
    TRY(write_local_ranges(path, local, size));
    if (local->covers({ 0, size }))
        return std::optional<ByteRanges>();
    return local;
}

// Clears the in-sync mark and leaves identity, pin and local ranges alone.
Result<void> mark_written(int path_fd)
{
    return write_in_sync(proc_fd_path(path_fd), false);
}

}
