/*
 * Carries out the drive's work on local items: making, removing, renaming, listing, reading and
 * hashing them below a root, and telling whether an item still matches what was synced. Paths are
 * relative to the root, with `/` between parts. Changes to an item go through a descriptor of its
 * parent folder and a single name instead of one full path. Failures come back as results, while
 * an item already gone counts as success for a removal. The index and synced tree are passed in
 * and only read here; recording a change is the caller's part.
 */
#include "core/executor/local_ops.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include "core/manifest/local_file.h"
#include "core/util/utf8.h"

namespace drive {

namespace {

// "Not a directory" counts as absent as well: when `a` has become a file, nothing can exist at
// `a/b`.
bool is_absent(CoreError const& error)
{
    return error.is(CoreError::Kind::Io)
        && (error.io_code() == std::errc::no_such_file_or_directory || error.io_code() == std::errc::not_a_directory);
}

// Call this before anything else that may set errno, cleanup such as close included.
CoreError last_error() { return CoreError::from_errno(errno); }

// Every name in the open folder but "." and "..". A listing cut short by an error fails, so
// no caller mistakes part of a folder for all of it.
Result<std::vector<std::string>> folder_names(int folder_fd)
{
    // closedir closes the descriptor given to fdopendir, so a copy is handed over and the caller
    // keeps its own. The two share one read position, so a second listing of the same descriptor
    // would start where the first ended; the callers here each list a freshly opened folder once.
    int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return fail(last_error());
    DIR* folder = ::fdopendir(copy);
    if (!folder) {
        // fdopendir takes the descriptor over only on success, so it is closed here, and the error
        // is saved before close can change errno.
        auto error = last_error();
        ::close(copy);
        return fail(error);
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error; errno, cleared before each call,
        // is what tells them apart.
        errno = 0;
        struct dirent* item = ::readdir(folder);
        if (!item)
            break;
        std::string_view name = item->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    // Saved before closedir, which may set errno itself.
    int error = errno;
    ::closedir(folder);
    if (error != 0)
        return fail(CoreError::from_errno(error));
    return names;
}

// Removes the folder `name` in `parent_fd` and everything below it. Links inside are removed
// themselves; nothing is ever reached through one.
Result<void> remove_tree(int parent_fd, std::string const& name)
{
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place. A folder already gone
    // is a finished removal.
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return fail(last_error());
    }
    UniqueFd folder(fd);
    for (auto const& child : TRY(folder_names(folder.get()))) {
        struct stat status;
        // Looks at the item itself and not at what a link points to, so a link to a folder goes to
        // unlinkat below and not into the recursion.
        if (::fstatat(folder.get(), child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return fail(last_error());
        }
        if (S_ISDIR(status.st_mode)) {
            // One descriptor stays open for each level, so the depth of the tree counts against
            // the process's limit.
            TRY(remove_tree(folder.get(), child));
        } else if (::unlinkat(folder.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
            return fail(last_error());
        }
    }
    folder.reset();
    // This removes an empty folder and no other: an item added after the listing makes it fail,
    // and that new item stays.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(last_error());
    return {};
}

// Inode numbers are unique within one file system only, so the device has to match too.
bool same_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A case-only rename: the target may be replaced only when it is the item itself (a folder
// that matches names case-insensitively); anything else there is a different file.
Result<void> rename_keeping_others(FolderAndName const& source, FolderAndName const& target)
{
    struct stat target_status;
    // On a folder that ignores case, renaming `a.txt` to `A.txt` finds the source itself under the
    // new name; where case counts, finding something here usually means another file.
    if (::fstatat(target.folder.get(), target.name.c_str(), &target_status, AT_SYMLINK_NOFOLLOW) == 0) {
        struct stat source_status;
        if (::fstatat(source.folder.get(), source.name.c_str(), &source_status, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(last_error());
        if (!same_file(source_status, target_status))
            return fail(CoreError::from_errno(EEXIST));
        if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
            return fail(last_error());
        return {};
    }
    // An error other than "absent" leaves it unknown what the target holds, so nothing is renamed.
    if (errno != ENOENT)
        return fail(last_error());
    // The kernel refuses the rename if something took the target name since the check above.
    if (::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // File systems without RENAME_NOREPLACE: the target was checked absent just above.
    if (errno != EINVAL && errno != ENOSYS)
        return fail(last_error());
    if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
        return fail(last_error());
    return {};
}

// Code points of UTF-8 text; bytes that do not decode stand for themselves above the Unicode
// range, so they never fold onto a letter.
std::u32string code_points(std::string_view text)
{
    std::u32string points;
    for (size_t i = 0; i < text.size();) {
        auto lead = uint8_t(text[i]);
        // A byte from 0x80 to 0xBF also gets length 2 here, but the range test on the next line
        // turns it away, since no sequence starts with it.
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (lead >= 0x80 && !(lead >= 0xC2 && lead <= 0xF4 && i + length <= text.size() && is_valid_utf8(text.substr(i, length)))) {
            // The results run from 0x110080 to 0x1100FF, past the last code point 0x10FFFF, so two
            // bad bytes match only when they are the same byte.
            points.push_back(0x110000 + lead);
            ++i;
            continue;
        }
        // Keeps the lead byte's payload bits; each following byte adds six. For C3 A9, 0xC3 & 0x1F
        // is 3, and 3 << 6 | 0x29 gives 0xE9.
        char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t k = 1; k < length; ++k)
            value = value << 6 | (uint8_t(text[i + k]) & 0x3F);
        points.push_back(value);
        i += length;
    }
    return points;
}

// Maps one code point to one upper-case code point, so a letter whose capital form takes two
// letters is not expanded.
char32_t fold(char32_t point)
{
    // Created once and never changed; C.UTF-8 carries the Unicode case mappings.
    static locale_t const unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (point >= 0x110000)
        return point;
    if (unicode)
        return char32_t(::towupper_l(wint_t(point), unicode));
    // Without the locale, just ASCII letters fold; names differing in the case of other letters
    // then count as different.
    return point >= 'a' && point <= 'z' ? point - 'a' + 'A' : point;
}

}

// `docs/a.txt` gives `docs`, and `a.txt` gives an empty string, which join_child_path takes for
// the root.
std::string parent_path(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// An empty parent adds no slash, so items directly in the root have paths such as `a.txt` and not
// `/a.txt`.
std::string join_child_path(std::string_view parent, std::string_view name)
{
    if (parent.empty())
        return std::string(name);
    std::string path(parent);
    path += '/';
    path += name;
    return path;
}

// The temporary file sits in the target's own folder, so moving it into place needs no copy
// between folders. The name depends on the id alone, so the same id in the same folder gives the
// same path again.
std::string temp_download_path(std::string_view path, Uuid const& id)
{
    return join_child_path(parent_path(path), std::string(temp_download_prefix) + id.to_string() + ".tmp");
}

// An error while looking is passed on and not reported as absence.
Result<bool> local_exists(LocalRoot const& root, std::string_view path)
{
    return TRY(local_metadata(root.path, path)).has_value();
}

Result<void> create_local_dir(LocalRoot const& root, std::string_view path)
{
    // The joined path is not used; the call is there for its failure, which ends the work before
    // any folder is made.
    TRY(join_local_path(root.path, path));
    // The root itself may be reached through a link, as O_NOFOLLOW is left out here; the parts
    // below it may not.
    UniqueFd folder(::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return fail(last_error());
    size_t start = 0;
    while (start < path.size()) {
        // Without another slash, find gives npos and min turns it into the end. For `a/b`, end is
        // 1 and then 3, and start becomes 2 and then 4, which ends the loop.
        size_t end = std::min(path.find('/', start), path.size());
        std::string part(path.substr(start, end - start));
        start = end + 1;
        if (part.empty())
            continue;
        // An existing name is accepted for now; the open below decides whether it is a real folder
        // and fails on a file or a link. Folders made before a failure stay.
        if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(last_error());
        int fd = ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(last_error());
        folder = UniqueFd(fd);
    }
    return {};
}

// `is_file` is what the caller expects to find, and an item of another kind is mostly refused, so
// content that took the name since is not deleted by mistake. Repeating a finished removal
// succeeds.
Result<void> remove_local(LocalRoot const& root, std::string_view path, bool is_file)
{
    // A missing parent means the item is gone as well.
    auto parent = open_parent_beneath(root.path, path);
    if (!parent)
        return is_absent(parent.error()) ? Result<void>() : fail(parent.error());
    int folder = parent->folder.get();
    char const* name = parent->name.c_str();
    if (is_file) {
        // Without AT_REMOVEDIR this fails on a folder, so a folder now standing under the file's
        // name keeps its contents.
        if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
            return fail(last_error());
        return {};
    }
    struct stat status;
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<void>() : fail(last_error());
    if (S_ISDIR(status.st_mode))
        return remove_tree(folder, parent->name);
    // A link where a folder was expected is removed as a link; its target is left alone.
    if (S_ISLNK(status.st_mode)) {
        if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
            return fail(last_error());
        return {};
    }
    // A regular or special file in the folder's place is kept, and the caller gets the error.
    return fail(CoreError::from_errno(ENOTDIR));
}

// Outside a case-only change, a file already at `to` is replaced, as plain renameat does. An error
// can also come from the final fsync, when the new name is already in place, so a failure does not
// prove that nothing moved.
Result<void> rename_local(LocalRoot const& root, std::string_view from, std::string_view to)
{
    auto source = TRY(open_parent_beneath(root.path, from));
    auto target = TRY(open_parent_beneath(root.path, to));
    if (differs_only_in_case(from, to)) {
        TRY(rename_keeping_others(source, target));
    } else if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0) {
        return fail(last_error());
    }
    // The new name is only durable once its folder is; without this a power cut can bring
    // back the old content of a file the store already records as synced.
    if (::fsync(target.folder.get()) != 0)
        return fail(last_error());
    return {};
}

Result<std::vector<LocalDirEntry>> list_local_dir(LocalRoot const& root, std::string_view path)
{
    auto folder = TRY(open_folder_beneath(root.path, path));
    std::vector<LocalDirEntry> entries;
    for (auto const& name : TRY(folder_names(folder.get()))) {
        if (!is_valid_utf8(name) || is_ignored_name(name))
            continue;
        struct stat status;
        // An item that vanishes between the listing and this call fails the whole listing, so the
        // caller does not get a partial one.
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(last_error());
        entries.push_back(LocalDirEntry { join_child_path(path, name), metadata_of(status) });
    }
    // readdir gives no fixed order; sorting by path makes the result the same from run to run.
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
    return entries;
}

// The chunk sizes come from the root, so files hashed under one root are split by the same
// settings. `file` has to outlive `source`, which reads through its descriptor.
Result<ContentManifest> hash_local_file(LocalRoot const& root, std::string_view path)
{
    auto file = TRY(open_file_beneath(root.path, path));
    FileSource source(file.get());
    return content_manifest(source, root.chunk_min, root.chunk_avg, root.chunk_max);
}

// Fills the whole span or fails; after a failure, part of `bytes` may already be overwritten. An
// empty span still needs the file to open.
Result<void> read_local_range_into(LocalRoot const& root, std::string_view path, uint64_t offset, std::span<uint8_t> bytes)
{
    auto file = TRY(open_file_beneath(root.path, path));
    size_t filled = 0;
    while (filled < bytes.size()) {
        // pread may return fewer bytes than asked, so each round continues after what has arrived:
        // 100 wanted and 60 read leaves 40, from offset + 60.
        ssize_t count = ::pread(file.get(), bytes.data() + filled, bytes.size() - filled, off_t(offset + filled));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_error());
        }
        // The file ends before the range does, perhaps because it was shortened; the caller gets
        // an error, not a short result.
        if (count == 0)
            return fail(unexpected_end_error());
        filled += size_t(count);
    }
    return {};
}

Result<std::vector<uint8_t>> read_local_range(LocalRoot const& root, std::string_view path, uint64_t offset,
    uint32_t length)
{
    std::vector<uint8_t> bytes(length, 0);
    TRY(read_local_range_into(root, path, offset, bytes));
    return bytes;
}

Result<LocalFileIdentity> local_file_identity(LocalRoot const& root, std::string_view path)
{
    auto file = TRY(open_file_beneath(root.path, path));
    struct stat status;
    // Asks the open descriptor, so the identity is that of the file opened even if the path is
    // renamed meanwhile.
    if (::fstat(file.get(), &status) != 0)
        return fail(last_error());
    return file_identity_of(status);
}

// Looks for a free name but does not reserve it, so another program can still take it before the
// caller does.
Result<std::string> unique_local_path(LocalRoot const& root, std::string_view parent, std::string_view name)
{
    auto candidate = join_child_path(parent, name);
    if (!TRY(local_exists(root, candidate)))
        return candidate;
    auto dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension: `.profile` becomes `.profile
    // 2`, while `report.pdf` becomes `report 2.pdf` and `a.tar.gz` becomes `a.tar 2.gz`.
    bool has_extension = dot != std::string_view::npos && dot > 0;
    std::string_view stem = has_extension ? name.substr(0, dot) : name;
    std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
    for (int i = 2; i <= 999; ++i) {
        candidate = join_child_path(parent, std::string(stem) + " " + std::to_string(i) + std::string(extension));
        if (!TRY(local_exists(root, candidate)))
            return candidate;
    }
    return fail(CoreError::invalid_value("no free name for " + std::string(name)));
}

// Answers from the index when size, time and inode show the file unchanged, and hashes it
// otherwise. With no expected hash, it matches only if the unchanged index entry has none either.
Result<bool> local_file_matches(LocalRoot const& root, ScanIndex const& index, std::string_view path,
    std::optional<ContentHash> const& expected)
{
    auto stat = TRY(local_metadata(root.path, path));
    // A link or special file (mtime -1) is not a file, whatever the index says.
    if (!stat || stat->kind != NodeKind::File || stat->mtime_ns == -1)
        return false;
    auto entry = index.find(std::string(path));
    if (entry != index.end()) {
        auto const& indexed = entry->second;
        // An inode missing on either side cannot disprove the match, so size and time decide then.
        bool same_inode = !indexed.inode || !stat->inode || *indexed.inode == *stat->inode;
        if (indexed.kind == NodeKind::File && indexed.size == int64_t(stat->size) && indexed.mtime_ns == stat->mtime_ns
            && same_inode) {
            if (indexed.content_hash)
                return expected && *expected == *indexed.content_hash;
            return !expected;
        }
    }
    auto manifest = hash_local_file(root, path);
    if (!manifest) {
        // A file that vanished or changed kind since the first look is a plain mismatch; other
        // read errors leave the answer open and are passed on.
        if (is_absent(manifest.error()) || is_not_regular_file(manifest.error()))
            return false;
        return fail(manifest.error());
    }
    return expected && *expected == manifest->content_hash;
}

// True means that nothing at the path is unseen by the index or differs from the synced content.
// One unclean item anywhere below makes the whole folder unclean.
Result<bool> local_item_clean(LocalRoot const& root, ScanIndex const& index, NodeMap const& synced,
    std::string_view path)
{
    auto stat = TRY(local_metadata(root.path, path));
    // Nothing there means no local content that could be lost.
    if (!stat)
        return true;
    auto entry = index.find(std::string(path));
    if (entry == index.end() || entry->second.kind != stat->kind)
        return false;
    auto node = synced.find(entry->second.id);
    if (stat->kind == NodeKind::File) {
        // A file without a synced node passes no expected hash, so an indexed hash for it makes
        // the answer false.
        auto expected = node == synced.end() ? std::nullopt : node->second.content_hash;
        return local_file_matches(root, index, path, expected);
    }
    // A folder the synced tree does not have is new here, even if it is empty.
    if (node == synced.end())
        return false;
    auto folder = TRY(open_folder_beneath(root.path, path));
    auto names = TRY(folder_names(folder.get()));
    std::sort(names.begin(), names.end());
    for (auto const& name : names) {
        if (!is_valid_utf8(name))
            return false;
        // Ignored names do not count, so a folder holding nothing else is still clean.
        if (is_ignored_name(name))
            continue;
        // A name other devices cannot hold was never synced, so it is unseen content.
        if (!is_valid_windows_name(name))
            return false;
        if (!TRY(local_item_clean(root, index, synced, join_child_path(path, name))))
            return false;
    }
    return true;
}

bool is_not_found(CoreError const& error) { return error.is_not_found_io(); }

// A kind other than File is stored as a folder. Its time is stored as 0, because a folder's time
// moves whenever an item is added or removed inside it.
ScanIndexEntry new_index_entry(LocalMetadata const& stat, std::string_view path, Uuid const& id,
    std::optional<ContentHash> hash)
{
    ScanIndexEntry entry;
    entry.path = path;
    entry.id = id;
    entry.kind = stat.kind == NodeKind::File ? NodeKind::File : NodeKind::Folder;
    entry.size = int64_t(stat.size);
    entry.mtime_ns = entry.kind == NodeKind::File ? stat.mtime_ns : 0;
    entry.inode = stat.inode;
    entry.content_hash = std::move(hash);
    return entry;
}

ScanIndexEntry folder_index_entry(std::string_view path, Uuid const& id)
{
    ScanIndexEntry entry;
    entry.path = path;
    entry.id = id;
    entry.kind = NodeKind::Folder;
    return entry;
}

// Compares whole paths, so a change of case in a folder part counts too: `Docs/a` and `docs/a`
// give true. Equal paths give false, which sends them down rename_local's plain branch.
bool differs_only_in_case(std::string_view a, std::string_view b)
{
    if (a == b)
        return false;
    auto first = code_points(a);
    auto second = code_points(b);
    // Folding maps points one to one, so paths with different numbers of code points cannot match.
    // Comparing bytes would not do, as upper and lower case can differ in encoded length.
    if (first.size() != second.size())
        return false;
    for (size_t i = 0; i < first.size(); ++i) {
        if (fold(first[i]) != fold(second[i]))
            return false;
    }
    return true;
}

}
