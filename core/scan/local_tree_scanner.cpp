#include "core/scan/local_tree_scanner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "core/fs/beneath.h"
#include "core/fs/local_metadata.h"
#include "core/manifest/local_file.h"
#include "core/util/task_team.h"
#include "core/util/utf8.h"
#include "core/model/local_path.h"

namespace drive {

namespace {

int64_t wall_clock_ns()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return nanoseconds < 0 ? 0 : int64_t(nanoseconds);
}

bool is_vanished(CoreError const& error)
{
    return error.is_not_found_io() || (error.is(CoreError::Kind::Io) && error.io_code() == std::errc::not_a_directory);
}

// The first half of a scan: every file and folder under the drive folder, in path order.
class Walker {
public:
    Walker(LocalRoot const& root, int64_t scan_time_ns)
        : m_root(root)
        , m_scan_time(scan_time_ns)
    {
    }

    Result<void> run()
    {
        std::vector<std::string> stack { std::string() };
        while (!stack.empty()) {
            std::string path = std::move(stack.back());
            stack.pop_back();
            TRY(list_folder(path, stack));
        }
        std::sort(m_entries.begin(), m_entries.end(),
            [](ScanEntry const& a, ScanEntry const& b) { return a.path < b.path; });
        return {};
    }

    std::vector<ScanEntry>& entries() { return m_entries; }
    std::unordered_set<std::string>& unreadable() { return m_unreadable; }
    // Links and special files met on the way.
    std::vector<std::string> const& special() const { return m_special; }

private:
    Result<void> list_folder(std::string const& path, std::vector<std::string>& stack)
    {
        int fd;
        if (path.empty()) {
            // The drive folder itself may be a link (to another disk, say); nothing below it is
            // ever reached through one.
            fd = ::open(m_root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return fail(CoreError::from_errno(errno));
        } else {
            auto opened = open_folder_beneath(m_root.path, path);
            if (!opened) {
                if (!is_vanished(opened.error()))
                    m_unreadable.insert(path);
                return {};
            }
            fd = opened->release();
        }
        DIR* folder = ::fdopendir(fd);
        if (!folder) {
            int error = errno;
            ::close(fd);
            if (path.empty())
                return fail(CoreError::from_errno(error));
            m_unreadable.insert(path);
            return {};
        }
        std::vector<ScanEntry> found;
        int listing_error = read_entries(folder, path, found);
        ::closedir(folder);
        if (listing_error != 0) {
            // A listing cut short would make everything after the failure look deleted, so the
            // folder counts as unreadable: what was listed is kept and the rest carried over.
            if (path.empty())
                return fail(CoreError::from_errno(listing_error));
            m_unreadable.insert(path);
        }
        std::sort(found.begin(), found.end(), [](ScanEntry const& a, ScanEntry const& b) { return a.name < b.name; });
        for (auto& entry : found) {
            if (!entry.is_file())
                stack.push_back(entry.path);
            m_entries.push_back(std::move(entry));
        }
        return {};
    }

    // Returns 0, or the errno that ended the listing early.
    int read_entries(DIR* folder, std::string const& path, std::vector<ScanEntry>& found)
    {
        int fd = ::dirfd(folder);
        while (true) {
            errno = 0;
            struct dirent* item = ::readdir(folder);
            if (!item)
                return errno;
            std::string_view name = item->d_name;
            if (name == "." || name == "..")
                continue;
            if (!is_valid_utf8(name))
                continue;
            if (name.starts_with(temp_download_prefix)) {
                remove_if_stale(fd, item->d_name);
                continue;
            }
            if (is_ignored_name(name))
                continue;
            struct stat status;
            if (::fstatat(fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // Links are never followed; FIFOs, sockets and devices are never opened.
            if (!is_file_or_folder(status)) {
                m_special.push_back(path.empty() ? std::string(name) : path + "/" + std::string(name));
                continue;
            }
            ScanEntry entry;
            entry.metadata = metadata_of(status);
            entry.change_ns = time_ns_since_epoch(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
            entry.parent = path;
            entry.name = name;
            entry.path = path.empty() ? std::string(name) : path + "/" + std::string(name);
            found.push_back(std::move(entry));
        }
    }

    // Temporary downloads are ours: one untouched for an hour belongs to no running download.
    // Only regular files are removed; a folder or link of that name is someone else's.
    void remove_if_stale(int folder_fd, char const* name)
    {
        struct stat status;
        if (::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            return;
        if (m_scan_time - metadata_of(status).mtime_ns > stale_temporary_ns)
            ::unlinkat(folder_fd, name, 0);
    }

    LocalRoot const& m_root;
    int64_t m_scan_time;
    std::vector<ScanEntry> m_entries;
    std::unordered_set<std::string> m_unreadable;
    std::vector<std::string> m_special;
};

struct SizeAndHash {
    int64_t size;
    ContentHash hash;
    friend auto operator<=>(SizeAndHash const&, SizeAndHash const&) = default;
};

// The second half: decides for every walked entry which old entry it continues, what it is
// emitted as, and whether its content must be read.
class Matcher {
public:
    Matcher(LocalRoot const& root, Uuid const& root_id, ScanIndex const& old_index, int64_t scan_time,
        std::unordered_set<std::string> const& unreadable, AfterRead const& after_read)
        : m_root(root)
        , m_root_id(root_id)
        , m_old(old_index)
        , m_scan_time(scan_time)
        , m_unreadable(unreadable)
        , m_after_read(after_read)
    {
    }

    ScanResult run(std::vector<ScanEntry> const& entries)
    {
        find_candidates(entries);
        for (size_t start = 0; start < entries.size(); start += read_ahead) {
            size_t end = std::min(entries.size(), start + read_ahead);
            read_ahead_of(entries, start, end);
            for (size_t i = start; i < end; ++i)
                scan_entry(entries[i], m_same_path[i], i - start);
        }
        if (!m_unreadable.empty())
            carry_over_unreadable();
        return std::move(m_result);
    }

private:
    bool under_unreadable(std::string_view path) const
    {
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (m_unreadable.contains(std::string(path.substr(0, slash))))
                return true;
        }
        return false;
    }

    // Walked entries and the old index are both in path order, so one merge pass pairs every
    // entry with the old entry at its path and collects the old paths that were not seen.
    void find_candidates(std::vector<ScanEntry> const& entries)
    {
        m_same_path.assign(entries.size(), nullptr);
        auto old = m_old.begin();
        for (size_t i = 0; i <= entries.size(); ++i) {
            for (; old != m_old.end() && (i == entries.size() || old->first < entries[i].path); ++old)
                add_gone(old->first, old->second);
            if (i < entries.size() && old != m_old.end() && old->first == entries[i].path)
                m_same_path[i] = &(old++)->second;
        }
    }

    void add_gone(std::string const& path, ScanIndexEntry const& old)
    {
        if (!m_unreadable.empty() && (under_unreadable(path) || m_unreadable.contains(path)))
            return;
        m_gone.insert(path);
        if (old.inode)
            m_by_inode.emplace(*old.inode, path);
        if (old.kind == NodeKind::File && old.content_hash)
            m_by_content[SizeAndHash { old.size, *old.content_hash }].push_back(path);
    }

    // Whether the pass will most likely read this file: it is not recent, does not stand
    // unchanged where it was, and has no removed place to have come from (what moved, alone or
    // with its folder, is most often unchanged). A file this misses is read by the pass itself.
    bool likely_read(ScanEntry const& entry, ScanIndexEntry const* same_path) const
    {
        if (!entry.is_file() || is_recent(entry.metadata.mtime_ns))
            return false;
        if (same_path && unchanged(entry, *same_path))
            return false;
        return !(!same_path && same_inode(entry));
    }

    // The removed old entry that carried the walked item's inode, when it is the same item. The
    // inode alone says little: the file system gives the number a deletion frees to the next new
    // file, so "delete one file, write another" would read as a rename and an edit. A rename
    // keeps a file's size and modification time, so an entry counts only with the same kind and,
    // for a file, the same size and mtime; a folder's entry records neither, and a renamed folder
    // keeps its id by its inode and kind.
    ScanIndexEntry const* same_inode(ScanEntry const& entry) const
    {
        if (!entry.metadata.inode)
            return nullptr;
        auto by_inode = m_by_inode.find(*entry.metadata.inode);
        if (by_inode == m_by_inode.end() || !m_gone.contains(by_inode->second))
            return nullptr;
        auto old = m_old.find(std::string(by_inode->second));
        if (old == m_old.end() || old->second.kind != entry.metadata.kind)
            return nullptr;
        if (entry.is_file() && (old->second.size != int64_t(entry.metadata.size) || old->second.mtime_ns != entry.metadata.mtime_ns))
            return nullptr;
        return &old->second;
    }

    static bool unchanged(ScanEntry const& entry, ScanIndexEntry const& match)
    {
        bool same_inode = !(match.inode && entry.metadata.inode && *match.inode != *entry.metadata.inode);
        return match.kind == NodeKind::File && match.size == int64_t(entry.metadata.size)
            && match.mtime_ns == entry.metadata.mtime_ns && same_inode && match.content_hash.has_value();
    }

    // Reads and hashes the files of entries[start, end) that the pass will likely read, on a
    // few threads: a first scan reads every byte of the drive, which on one thread is most of
    // its time once the drive holds more than small files. Each file is read as the pass would
    // (hash() checks it against the walk), only earlier.
    void read_ahead_of(std::vector<ScanEntry> const& entries, size_t start, size_t end)
    {
        m_read.assign(end - start, std::nullopt);
        std::vector<size_t> wanted;
        for (size_t i = start; i < end; ++i) {
            if (likely_read(entries[i], m_same_path[i]))
                wanted.push_back(i);
        }
        if (wanted.size() < 2)
            return;
        if (!m_team) {
            size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, most_read_threads);
            m_team = std::make_unique<TaskTeam>(threads, "scan-read");
        }
        m_team->run(wanted.size(), [&](size_t part) {
            size_t index = wanted[part];
            m_read[index - start].emplace(hash(entries[index]));
        });
    }

    // The old entry this walked item continues, if any; a move's old path leaves the gone set.
    ScanIndexEntry const* find_match(ScanEntry const& entry, ScanIndexEntry const* same_path)
    {
        NodeKind kind = entry.is_file() ? NodeKind::File : NodeKind::Folder;
        if (same_path && same_path->kind == kind)
            return same_path;
        std::optional<std::string> old_path;
        auto moved = m_moved_folders.empty() ? m_moved_folders.end() : m_moved_folders.find(entry.parent);
        if (moved != m_moved_folders.end()) {
            auto candidate = moved->second.empty() ? entry.name : moved->second + "/" + entry.name;
            if (m_gone.contains(candidate))
                old_path = std::move(candidate);
        } else if (auto const* renamed = same_inode(entry)) {
            old_path = renamed->path;
        }
        if (!old_path)
            return nullptr;
        auto old = m_old.find(*old_path);
        if (old == m_old.end() || old->second.kind != kind)
            return nullptr;
        m_gone.erase(old->first);
        if (kind == NodeKind::Folder)
            m_moved_folders[entry.path] = old->first;
        return &old->second;
    }

    // `slot`: the entry's place in m_read.
    void scan_entry(ScanEntry const& entry, ScanIndexEntry const* same_path, size_t slot)
    {
        if (!m_skipped.empty() && m_skipped.contains(entry.parent)) {
            m_skipped.insert(entry.path);
            return;
        }
        Uuid parent_id = m_root_id;
        if (!entry.parent.empty()) {
            auto parent = m_ids.find(entry.parent);
            if (parent == m_ids.end()) {
                m_skipped.insert(entry.path);
                return;
            }
            parent_id = parent->second;
        }
        bool recent = entry.is_file() && is_recent(entry.metadata.mtime_ns);
        ScanIndexEntry const* match = find_match(entry, same_path);

        if (!entry.is_file()) {
            emit_walked(entry, parent_id, match ? match->id : new_id(), std::nullopt, match);
            return;
        }
        if (match && unchanged(entry, *match)) {
            emit_old(entry.path, entry.name, parent_id, *match);
            return;
        }
        if (recent) {
            defer(entry, parent_id, match);
            return;
        }
        hash_and_emit(entry, parent_id, match, std::move(m_read[slot]));
    }

    // Written since the scan began (its clock was read before the walk, so every write during a
    // long scan lies after it), or shortly before. A time far ahead of this computer's clock is
    // a wrong clock, not a write in progress: such a file would otherwise never sync.
    bool is_recent(int64_t mtime_ns) const
    {
        if (mtime_ns <= m_scan_time - recent_change_ns)
            return false;
        if (mtime_ns <= m_scan_time + clock_skew_allowance_ns)
            return true;
        return mtime_ns <= std::max(m_scan_time, wall_clock_ns()) + clock_skew_allowance_ns;
    }

    // Left for a later scan; the old data stays so that scan sees the change again.
    void defer(ScanEntry const& entry, Uuid const& parent_id, ScanIndexEntry const* match)
    {
        ++m_result.deferred;
        if (match && match->content_hash)
            emit_old(entry.path, entry.name, parent_id, *match);
        else
            m_skipped.insert(entry.path);
    }

    // `read`: the file's manifest when it was read ahead.
    void hash_and_emit(ScanEntry const& entry, Uuid const& parent_id, ScanIndexEntry const* match,
        std::optional<Result<std::optional<ContentManifest>>> read)
    {
        auto manifest = read ? std::move(*read) : hash(entry);
        if (manifest && !*manifest) {
            // The file moved while it was read: what was read may be half one version and half
            // another, so nothing of it is recorded.
            defer(entry, parent_id, match);
            return;
        }
        if (!manifest) {
            if (is_vanished(manifest.error())) {
                m_skipped.insert(entry.path);
                return;
            }
            m_result.problems.push_back(entry.path);
            if (match && match->content_hash)
                emit_old(entry.path, entry.name, parent_id, *match);
            else
                m_skipped.insert(entry.path);
            return;
        }
        ++m_result.hashed;
        auto const& content_hash = (*manifest)->content_hash;
        if (!match)
            match = match_by_content(int64_t(entry.metadata.size), content_hash);
        emit_walked(entry, parent_id, match ? match->id : new_id(), content_hash, match);
    }

    // The file's manifest, or none when the file read is not the one walked or changed while it
    // was read (its size, modification or change time, or inode differ from the walk's).
    Result<std::optional<ContentManifest>> hash(ScanEntry const& entry) const
    {
        auto file = TRY(open_file_beneath(m_root.path, entry.path));
        FileSource source(file.get());
        auto manifest = TRY(content_manifest(source, m_root.chunk_min, m_root.chunk_avg, m_root.chunk_max));
        if (m_after_read)
            m_after_read(entry.path);
        struct stat after;
        if (::fstat(file.get(), &after) != 0)
            return fail(CoreError::from_errno(errno));
        auto metadata = metadata_of(after);
        bool same = metadata.size == entry.metadata.size && metadata.mtime_ns == entry.metadata.mtime_ns
            && metadata.inode == entry.metadata.inode
            && time_ns_since_epoch(after.st_ctim.tv_sec, after.st_ctim.tv_nsec) == entry.change_ns;
        if (!same)
            return std::optional<ContentManifest> {};
        if (m_root.manifests)
            m_root.manifests->remember(entry.path, file_identity_of(after), manifest);
        return std::optional(std::move(manifest));
    }

    // A renamed or moved file: the one removed file with the same size and content. With two
    // or more such files there is no telling which one it was.
    ScanIndexEntry const* match_by_content(int64_t size, ContentHash const& hash)
    {
        auto candidates = m_by_content.find(SizeAndHash { size, hash });
        if (candidates == m_by_content.end())
            return nullptr;
        std::string_view found;
        int count = 0;
        for (auto path : candidates->second) {
            if (m_gone.contains(path)) {
                found = path;
                ++count;
            }
        }
        if (count != 1)
            return nullptr;
        m_gone.erase(found);
        return &m_old.find(std::string(found))->second;
    }

    void emit_walked(ScanEntry const& entry, Uuid const& parent_id, Uuid const& id, std::optional<ContentHash> hash,
        ScanIndexEntry const* match)
    {
        ScanIndexEntry index_entry;
        index_entry.path = entry.path;
        index_entry.id = id;
        index_entry.kind = entry.is_file() ? NodeKind::File : NodeKind::Folder;
        index_entry.size = entry.is_file() ? int64_t(entry.metadata.size) : 0;
        index_entry.mtime_ns = entry.is_file() ? entry.metadata.mtime_ns : 0;
        index_entry.inode = entry.metadata.inode;
        index_entry.content_hash = hash;
        if (match) {
            index_entry.conflict_of = match->conflict_of;
            index_entry.conflict_reason = match->conflict_reason;
        }
        emit(entry.name, parent_id, std::move(index_entry));
    }

    void emit_old(std::string const& path, std::string_view name, Uuid const& parent_id, ScanIndexEntry const& old)
    {
        ScanIndexEntry index_entry = old;
        index_entry.path = path;
        emit(name, parent_id, std::move(index_entry));
    }

    void emit(std::string_view name, Uuid const& parent_id, ScanIndexEntry index_entry)
    {
        NodeState node;
        node.id = index_entry.id;
        node.parent_id = parent_id;
        node.name = name;
        node.kind = index_entry.kind;
        node.content_hash = index_entry.kind == NodeKind::File ? index_entry.content_hash : std::nullopt;
        m_result.nodes.push_back(std::move(node));
        // Only folders have children to look their parent up.
        if (index_entry.kind == NodeKind::Folder)
            m_ids.emplace(index_entry.path, index_entry.id);
        auto key = index_entry.path;
        m_result.index.insert_or_assign(m_result.index.end(), std::move(key), std::move(index_entry));
    }

    // Nothing under a folder that could not be listed is treated as removed: its old entries
    // stay as they were, parents before children.
    void carry_over_unreadable()
    {
        std::vector<ScanIndexEntry const*> kept;
        for (auto const& [path, old] : m_old) {
            if ((under_unreadable(path) || m_unreadable.contains(path)) && !m_result.index.contains(path))
                kept.push_back(&old);
        }
        std::stable_sort(kept.begin(), kept.end(),
            [](auto const* a, auto const* b) { return compare_by_depth(a->path, b->path); });
        for (auto const* old : kept) {
            auto slash = old->path.rfind('/');
            if (slash == std::string::npos) {
                emit(old->path, m_root_id, *old);
                continue;
            }
            auto parent = m_ids.find(old->path.substr(0, slash));
            if (parent == m_ids.end())
                continue;
            emit(std::string_view(old->path).substr(slash + 1), parent->second, *old);
        }
    }

    LocalRoot const& m_root;
    Uuid m_root_id;
    ScanIndex const& m_old;
    int64_t m_scan_time;
    std::unordered_set<std::string> const& m_unreadable;
    AfterRead const& m_after_read;

    std::vector<ScanIndexEntry const*> m_same_path; // per walked entry: the old entry at its path
    std::unordered_set<std::string_view> m_gone;      // views of m_old's keys
    std::unordered_map<int64_t, std::string_view> m_by_inode;
    std::map<SizeAndHash, std::vector<std::string_view>> m_by_content;
    std::unordered_map<std::string, std::string> m_moved_folders; // new folder path -> old path
    std::unordered_map<std::string, Uuid> m_ids;                   // path -> node id of emitted folders
    std::unordered_set<std::string> m_skipped;
    ScanResult m_result;

    // Files read ahead at a time: enough to keep the threads busy, few enough that their
    // manifests never add up to much.
    static constexpr size_t read_ahead = 256;
    static constexpr size_t most_read_threads = 4;
    std::unique_ptr<TaskTeam> m_team; // started on the first window with files to read
    std::vector<std::optional<Result<std::optional<ContentManifest>>>> m_read; // the window's files read ahead
};

}

Result<ScanResult> scan_local_tree_at(LocalRoot const& root, Uuid const& root_id, ScanIndex const& old_index,
    int64_t scan_time_ns, AfterRead const& after_read)
{
    Walker walker(root, scan_time_ns);
    TRY(walker.run());
    std::vector<HeldPlace> held;
    for (auto const& path : walker.unreadable())
        held.push_back({ path, unlistable_reason });
    // A synced item whose place now holds a link or special file is held like an unreadable
    // folder: the link is not followed, and the item is not taken for removed.
    for (auto const& path : walker.special()) {
        if (old_index.contains(path)) {
            walker.unreadable().insert(path);
            held.push_back({ path, in_the_way_reason });
        }
    }
    std::sort(held.begin(), held.end(), [](HeldPlace const& a, HeldPlace const& b) { return a.path < b.path; });
    Matcher matcher(root, root_id, old_index, scan_time_ns, walker.unreadable(), after_read);
    auto result = matcher.run(walker.entries());
    result.held = std::move(held);
    return result;
}

Result<ScanResult> scan_local_tree(LocalRoot const& root, Uuid const& root_id, ScanIndex const& old_index)
{
    return scan_local_tree_at(root, root_id, old_index, wall_clock_ns());
}

}
