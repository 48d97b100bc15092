/*
 * Watches a folder tree with inotify and passes changed paths to a handler in batches, on a thread
 * of its own. An inotify watch covers one folder, so watch() walks the tree and adds one for each
 * before the thread starts. After that the thread alone changes the two maps, descriptor to
 * relative path and back, while m_lock lets other threads count the watches. The thread drains the
 * event queue, brings the maps up to date, then calls the handler; an empty list means that
 * anything in the tree may have changed. The destructor stops the thread through an eventfd.
 */
#include "desktop/platform/fs_watcher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drive {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make adding the watch fail when a file or a link has taken the
// folder's place since it was listed.
constexpr uint32_t folder_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

CoreError io_error(int error_number, std::string const& what)
{
    std::error_code code(error_number, std::generic_category());
    return CoreError::io(code, what + ": " + code.message());
}

// One open folder of the walk.
struct OpenFolder {
    DIR* dir = nullptr;
    std::string relative;
};

// Some file systems leave the type as DT_UNKNOWN, and only then is a stat needed. A link is not a
// folder here, and an entry that vanished meanwhile counts as none.
bool is_folder_entry(int parent, dirent const& entry)
{
    if (entry.d_type == DT_DIR)
        return true;
    if (entry.d_type != DT_UNKNOWN)
        return false;
    struct stat status {};
    return ::fstatat(parent, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

std::string join(std::string const& relative, std::string_view name)
{
    return relative.empty() ? std::string(name) : relative + "/" + std::string(name);
}

}

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(std::string thread_name, Handler handler, Options options)
{
    int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0)
        return fail(io_error(errno, "cannot start watching folders"));
    int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop < 0) {
        // close() may overwrite errno, so it is saved first.
        int error = errno;
        ::close(inotify);
        return fail(io_error(error, "cannot make the watcher's stop signal"));
    }
    if (!options.add_watch)
        options.add_watch = [](int fd, char const* path, uint32_t mask) { return ::inotify_add_watch(fd, path, mask); };
    return std::unique_ptr<FsWatcher>(new FsWatcher(inotify, stop, std::move(thread_name), std::move(handler), std::move(options)));
}

FsWatcher::FsWatcher(int inotify_fd, int stop_fd, std::string thread_name, Handler handler, Options options)
    : m_inotify(inotify_fd)
    , m_stop(stop_fd)
    , m_thread_name(std::move(thread_name))
    , m_handler(std::move(handler))
    , m_options(std::move(options))
{
}

FsWatcher::~FsWatcher()
{
    // The thread uses both descriptors, so they are closed only after the join. The join waits for
    // a handler call under way, so the watcher must not be destroyed from its own handler.
    uint64_t one = 1;
    // An eventfd write only fails when the counter would overflow, which one write cannot do.
    [[maybe_unused]] auto written = ::write(m_stop, &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_inotify);
    ::close(m_stop);
}

Result<void> FsWatcher::watch(std::filesystem::path const& root)
{
    if (m_thread.joinable())
        return fail(CoreError::invalid_value("the watcher already watches a folder"));
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0)
        return fail(io_error(errno, "cannot watch " + root.string()));
    if (!S_ISDIR(status.st_mode))
        return fail(io_error(ENOTDIR, "cannot watch " + root.string()));
    m_root = root;
    // Runs on the caller's thread. Changes made from here on wait in the kernel's queue until the
    // new thread reads them.
    add_tree("");
    if (watch_count() == 0)
        return fail(io_error(ENOENT, "cannot watch " + root.string()));
    m_thread = std::thread([this] { run(); });
    // Named from here so that the name is in place when watch() returns.
    pthread_setname_np(m_thread.native_handle(), m_thread_name.substr(0, 15).c_str());
    return {};
}

size_t FsWatcher::watch_count() const
{
    std::lock_guard guard(m_lock);
    return m_folders.size();
}

std::filesystem::path FsWatcher::full_path(std::string const& relative) const
{
    return relative.empty() ? m_root : m_root / relative;
}

// Keeps the two maps in step. inotify returns the same descriptor for a folder it already watches,
// so walking the tree again only refreshes the paths.
void FsWatcher::record(int watch, std::string const& relative)
{
    std::lock_guard guard(m_lock);
    auto known = m_folders.find(watch);
    if (known != m_folders.end()) {
        // The folder moved inside the tree: the kernel keeps its watch.
        auto old = m_watches.find(known->second);
        // The old path may belong to another folder by now. Say watch 3 was "a", was renamed to
        // "b", and a walk has already recorded a new "a" as watch 7: recording 3 as "b" must leave
        // the entry for 7 alone.
        if (old != m_watches.end() && old->second == watch)
            m_watches.erase(old);
        known->second = relative;
    } else {
        m_folders.emplace(watch, relative);
    }
    m_watches[relative] = watch;
}

void FsWatcher::forget(int watch)
{
    std::lock_guard guard(m_lock);
    auto known = m_folders.find(watch);
    if (known == m_folders.end())
        return;
    auto by_path = m_watches.find(known->second);
    if (by_path != m_watches.end() && by_path->second == watch)
        m_watches.erase(by_path);
    m_folders.erase(known);
}

// Finds a folder and all watched folders below it. The slash in the prefix keeps siblings out: "a"
// matches "a/x" but not "ab". The result is a copy, so callers can change the maps while looping
// over it, and the lock is free again when record and forget take it.
std::vector<std::pair<std::string, int>> FsWatcher::tree_watches(std::string const& relative) const
{
    std::lock_guard guard(m_lock);
    std::vector<std::pair<std::string, int>> found;
    auto exact = m_watches.find(relative);
    if (exact != m_watches.end())
        found.push_back(*exact);
    auto prefix = relative + "/";
    for (auto it = m_watches.lower_bound(prefix); it != m_watches.end() && it->first.starts_with(prefix); ++it)
        found.push_back(*it);
    return found;
}

// Moving "a" to "b/c" turns "a/x" into "b/c" + "/x"; the folder itself adds an empty rest.
void FsWatcher::rename_tree(std::string const& from, std::string const& to)
{
    for (auto const& [relative, watch] : tree_watches(from))
        record(watch, to + relative.substr(from.size()));
}

void FsWatcher::forget_tree(std::string const& relative)
{
    for (auto const& [folder, watch] : tree_watches(relative)) {
        // The folder left the tree; what happens to it now is none of the drive's business.
        ::inotify_rm_watch(m_inotify, watch);
        // Removing a watch makes the kernel queue an IN_IGNORED event. The entry is dropped now,
        // and forget finds nothing to do when that event is read.
        forget(watch);
    }
}

// False tells the walk not to enter the folder. `outcome` changes only at the watch limit, which
// ends the whole walk; after any other failure the walk goes on with the next entry.
bool FsWatcher::add_one(std::string const& relative, Walk& outcome)
{
    auto path = full_path(relative);
    int watch = m_options.add_watch(m_inotify, path.c_str(), folder_mask);
    if (watch >= 0) {
        record(watch, relative);
        return true;
    }
    if (errno == ENOSPC) {
        outcome = Walk::LimitReached;
        if (m_limit_reported)
            return false;
        m_limit_reported = true;
        std::fprintf(stderr, "folder watcher: the system's limit of inotify watches is reached at %s; changes below it "
                             "are found by the periodic rescan\n",
            path.c_str());
    }
    // Anything else: the folder went away or was replaced by a link or a file meanwhile.
    return false;
}

FsWatcher::Walk FsWatcher::add_tree(std::string const& relative)
{
    // The watch comes before the listing, so entries made while the folder is listed still
    // give events. Folders are opened from their parent's handle without following links.
    Walk outcome = Walk::Complete;
    if (!add_one(relative, outcome))
        return outcome;
    int top = ::open(full_path(relative).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0)
        return outcome;
    // Holds the folders from the top down to the one being listed, so the number of open handles
    // grows with the depth of the tree, not its size.
    std::vector<OpenFolder> stack;
    // fdopendir takes over the descriptor and closedir will close it; only when it fails does the
    // descriptor have to be closed here.
    if (DIR* dir = ::fdopendir(top))
        stack.push_back({ dir, relative });
    else
        ::close(top);
    while (!stack.empty() && outcome == Walk::Complete) {
        auto& current = stack.back();
        dirent* entry = ::readdir(current.dir);
        if (!entry) {
            ::closedir(current.dir);
            stack.pop_back();
            continue;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !is_folder_entry(::dirfd(current.dir), *entry))
            continue;
        auto child = join(current.relative, name);
        if (!add_one(child, outcome))
            continue;
        int fd = ::openat(::dirfd(current.dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }
        // This may move the stack's storage and leave `current` dangling, so nothing uses it
        // afterwards; the next round fetches it anew.
        stack.push_back({ dir, std::move(child) });
    }
    // Folders are left open here only when the watch limit cut the walk short.
    for (auto& open : stack)
        ::closedir(open.dir);
    return outcome;
}

// Applies one buffer of events, in order, to the maps and adds the affected paths to `paths`.
// Returns true when those paths cannot tell the whole story; `rewalk` and `moves_out` carry work
// that run() finishes once the queue is empty.
bool FsWatcher::handle_events(char const* buffer, size_t length, std::vector<std::filesystem::path>& paths, bool& rewalk,
    std::map<uint32_t, std::string>& moves_out)
{
    bool unknown = false;
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length) {
        inotify_event event {};
        std::memcpy(&event, buffer + offset, sizeof event);
        // The kernel pads names with NUL bytes, and event.len counts the padding. A name "docs"
        // with len 16 is cut to 4 characters, while the offset still advances by the header plus
        // 16.
        std::string_view name(buffer + offset + sizeof event, event.len);
        name = name.substr(0, name.find('\0'));
        offset += sizeof event + event.len;

        // The queue was full and events were lost, so new folders may have gone unnoticed: the
        // tree has to be walked again.
        if (event.mask & IN_Q_OVERFLOW) {
            rewalk = true;
            unknown = true;
            continue;
        }
        if (event.mask & IN_IGNORED) {
            forget(event.wd);
            continue;
        }
        std::string folder;
        {
            // The lock covers just the lookup, because rename_tree and add_tree below take it
            // themselves.
            std::lock_guard guard(m_lock);
            auto known = m_folders.find(event.wd);
            if (known == m_folders.end())
                continue; // a watch already given up
            folder = known->second;
        }
        auto relative = name.empty() ? folder : join(folder, name);
        // Both halves of a rename carry the same cookie. The old path waits here until the arrival
        // shows whether the folder stayed in the tree.
        if ((event.mask & IN_ISDIR) && (event.mask & IN_MOVED_FROM))
            moves_out[event.cookie] = relative;
        if ((event.mask & IN_ISDIR) && (event.mask & IN_MOVED_TO)) {
            auto from = moves_out.find(event.cookie);
            if (from != moves_out.end()) {
                // Moved inside the tree: the kernel keeps the watches, only the names change.
                rename_tree(from->second, relative);
                moves_out.erase(from);
            } else {
                // Files may have landed in it before its watches existed.
                add_tree(relative);
                unknown = true;
            }
        }
        // With "a/b" made in quick succession, "b" can exist before "a" has a watch and then gives
        // no event. The walk finds such folders, and `unknown` accounts for files that came as
        // early.
        if ((event.mask & IN_ISDIR) && (event.mask & IN_CREATE)) {
            add_tree(relative);
            unknown = true;
        }
        paths.push_back(full_path(relative));
    }
    return unknown;
}

void FsWatcher::run()
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd waits[2] = { { m_stop, POLLIN, 0 }, { m_inotify, POLLIN, 0 } };
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stopping goes before pending events, which are then left unread.
        if (waits[0].revents != 0)
            return;
        // Let the rest of a burst arrive, unless asked to stop meanwhile.
        if (m_options.gather.count() > 0 && ::poll(waits, 1, int(m_options.gather.count())) > 0)
            return;
        if (m_options.before_read)
            m_options.before_read();
        std::vector<std::filesystem::path> paths;
        bool unknown = false;
        bool rewalk = false;
        std::map<uint32_t, std::string> moves_out; // folders moved away, by move cookie, until their arrival
        // Reads until the queue is empty, so the halves of a move can come in different reads and
        // still meet in `moves_out`.
        for (;;) {
            ssize_t got = ::read(m_inotify, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            // The call stands first because || would skip it, and lose the events, once `unknown`
            // is true.
            unknown = handle_events(buffer.data(), size_t(got), paths, rewalk, moves_out) || unknown;
        }
        // What left without arriving elsewhere in the tree is no longer the drive's.
        for (auto const& [cookie, relative] : moves_out)
            forget_tree(relative);
        // Folders already watched keep their descriptors; this adds those whose creation was lost.
        if (rewalk)
            add_tree("");
        // A partial list would mislead the handler, so it gets an empty one. A batch that is empty
        // for lack of changes is not passed on, which keeps the two cases apart.
        if (unknown)
            paths.clear();
        else if (paths.empty())
            continue;
        m_handler(paths);
    }
}

}
