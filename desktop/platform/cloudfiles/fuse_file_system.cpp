/*
 * Answers kernel requests for a mounted folder by working on a backing tree, reached through the
 * descriptor m_root_fd, and fetches file content when a request needs bytes that are not on disk
 * yet. A request names an inode by number, inode() turns the number into an Inode, and
 * open_inode() walks the recorded names from the root to a checked descriptor on which the work is
 * done. Requests that need content go through when_local(), so their second half (finish_open,
 * finish_setattr, the reply of read) runs in a callback and holds copies of what it needs. Three
 * small locks guard the inode map, the open handles and the layer's own threads, while
 * m_root->locks keeps a file's bytes and its recorded placeholder state in step. Successful
 * changes made by other processes are passed to m_root->reports, while those made by the layer's
 * own calls are held back. mount() must set up the root inode and descriptor before the session
 * starts, since nearly all requests resolve through them.
 */
#include "desktop/platform/cloudfiles/fuse_file_system.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "desktop/platform/cloudfiles/cf_result.h"
#include "desktop/platform/cloudfiles/entry_changes.h"
#include "desktop/platform/cloudfiles/placeholder_files.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"
#include "desktop/platform/cloudfiles/process_identity.h"

namespace drive {

namespace {

// Attributes and names stay valid this long in the kernel; the layer's own changes behind the
// kernel's back invalidate them at once.
constexpr double cache_seconds = 1.0;

// Picks the number a failed request is answered with. An Io error that already carries an errno
// passes through unchanged, so ENOSPC stays ENOSPC. Otherwise three known HRESULTs are translated,
// and whatever is left, including errors of other kinds, becomes EIO.
int errno_of(CoreError const& error)
{
    if (error.is(CoreError::Kind::Io)) {
        auto code = error.io_code();
        if (code.category() == std::generic_category() || code.category() == std::system_category())
            return code.value();
        switch (hresult_of(error)) {
        case hresult_access_denied:
            return EACCES;
        case hresult_file_not_found:
            return ENOENT;
        case hresult_already_exists:
            return EEXIST;
        default:
            break;
        }
    }
    return EIO;
}

// Names with this prefix hold the layer's own records about a file. The attribute requests hide or
// refuse them, with the pin attribute as the exception, so callers must test for the pin name
// themselves.
bool is_private_attribute(std::string_view name)
{
    return name.starts_with(placeholder_attribute_prefix);
}

// The copy is closed on exec and has its own lifetime, so a caller may close it without touching
// the original. On failure the result is invalid and errno tells why.
UniqueFd duplicate(int fd)
{
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}

// The address of an Inode is the number the kernel knows it by, so the object must neither move
// nor be freed while the kernel still counts lookups on it. The reference in m_inodes keeps it
// alive for that time, and shared_from_this lets a bare number be turned back into an owning
// reference.
struct FuseFileSystem::Inode : std::enable_shared_from_this<Inode> {
    // Device and inode number of the backing file. It finds the Inode in m_inodes and proves,
    // after a walk by name, that the right file was reached.
    FileKey key;
    // Just the S_IFMT bits, set when the Inode is made, so it is compared directly with S_IFREG,
    // S_IFDIR or S_IFLNK.
    mode_t type = 0;
    // Where it lies: the folder and the name it was last found or moved under; no parent once
    // it has no name. The root has neither.
    std::shared_ptr<Inode> parent; // guarded by m_inodes_lock
    std::string name;              // guarded by m_inodes_lock
    // How many successful look_up() calls the kernel has not given back yet through forget(). At
    // zero the Inode leaves the map.
    uint64_t lookups = 0;          // guarded by m_inodes_lock
};

// Shared rather than owned by the handle alone: a read still waiting for content keeps its own
// reference, so the descriptor stays open until that read has been answered.
struct FuseFileSystem::OpenFile {
    UniqueFd fd;
    std::shared_ptr<Inode> inode;
    // Hydration is told of this value on opening and again on closing, so it must not change in
    // between.
    bool writer = false;
    // Set by writes and truncations and read at release to decide whether to report the file. It
    // is atomic because requests on one handle can be served by different threads.
    std::atomic<bool> wrote = false;
};

// One open folder listing. The entry is one already taken from the stream that did not fit into
// the last reply, and the offset is the position from which that entry, or the next one to be
// read, follows.
struct FuseFileSystem::DirectoryHandle {
    DIR* stream = nullptr;
    off_t offset = 0;
    dirent* entry = nullptr;
};

// Who made a request. The kernel gives the thread, and the process is worked out from it in
// caller_of().
struct FuseFileSystem::Caller {
    pid_t thread = 0;
    bool own = false; // a request made by one of this layer's own calls
    uint32_t process_id = 0;
};

// --- Set-up ----------------------------------------------------------------------------------

FuseFileSystem::FuseFileSystem(std::shared_ptr<CfRoot> root, std::shared_ptr<CfConnection> connection)
    : m_root(std::move(root))
    , m_connection(std::move(connection))
{
}

// The session is stopped first because requests reach the handles below through raw pointers. What
// is freed here are handles for which no release came; the released ones have already left both
// sets.
FuseFileSystem::~FuseFileSystem()
{
    stop();
    std::lock_guard lock(m_handles_lock);
    for (auto* holder : m_open_files)
        delete holder;
    for (auto* handle : m_open_directories) {
        ::closedir(handle->stream);
        delete handle;
    }
}

// The kernel keeps a handle as a plain 64-bit number, which cannot own anything. A shared pointer
// is therefore put on the heap and its address serves as the number. The set remembers it for the
// destructor, and let_go() is its counterpart.
std::shared_ptr<FuseFileSystem::OpenFile>* FuseFileSystem::hold(std::shared_ptr<OpenFile> file)
{
    auto* holder = new std::shared_ptr<OpenFile>(std::move(file));
    std::lock_guard lock(m_handles_lock);
    m_open_files.insert(holder);
    return holder;
}

// Ends a handle made by hold() and returns its reference, so the caller can still use the file for
// its last steps. The number is dead afterwards, so this must run once for a handle: at release,
// or when the reply that would have given the handle to the kernel failed.
std::shared_ptr<FuseFileSystem::OpenFile> FuseFileSystem::let_go(uint64_t handle)
{
    auto* holder = reinterpret_cast<std::shared_ptr<OpenFile>*>(handle);
    {
        std::lock_guard lock(m_handles_lock);
        m_open_files.erase(holder);
    }
    auto file = std::move(*holder);
    delete holder;
    return file;
}

// Does nothing when mount() was not called or did not succeed.
void FuseFileSystem::stop()
{
    if (m_session)
        m_session->stop();
}

// The root is kept apart from the map and is not counted.
size_t FuseFileSystem::inode_count()
{
    std::lock_guard lock(m_inodes_lock);
    return m_inodes.size();
}

// While this object lives, requests from the current thread count as the layer's own. They are not
// reported and do not ask the provider for placeholders. A pending create also tells the next
// matching mknod or mkdir what placeholder to make. A thread may hold one at a time, since a
// nested one would replace the entry and, when destroyed, end the outer one as well.
FuseFileSystem::OwnRequests::OwnRequests(FuseFileSystem& file_system, std::optional<PendingCreate> create)
    : m_file_system(file_system)
    , m_thread(current_thread_id())
{
    std::lock_guard lock(m_file_system.m_own_lock);
    m_file_system.m_own_threads[m_thread] = std::move(create);
}

// Uses the thread id kept by the constructor, and drops a pending create that no request took.
FuseFileSystem::OwnRequests::~OwnRequests()
{
    std::lock_guard lock(m_file_system.m_own_lock);
    m_file_system.m_own_threads.erase(m_thread);
}

bool FuseFileSystem::own_thread(pid_t thread)
{
    std::lock_guard lock(m_own_lock);
    return m_own_threads.contains(thread);
}

// Hands out the pending create when the thread, the folder and the name all match, and leaves it
// in place otherwise. The exchange empties it, so one create makes one placeholder, while the
// thread's entry stays and its later requests still count as own.
std::optional<FuseFileSystem::PendingCreate> FuseFileSystem::take_create(FileKey parent, std::string const& name, pid_t thread)
{
    std::lock_guard lock(m_own_lock);
    auto it = m_own_threads.find(thread);
    if (it == m_own_threads.end() || !it->second || it->second->parent != parent || it->second->name != name)
        return std::nullopt;
    return std::exchange(it->second, std::nullopt);
}

// The pid in a FUSE request names the calling thread, which is what m_own_threads is keyed by. For
// an own request the process is this one, and no thread group has to be looked up.
FuseFileSystem::Caller FuseFileSystem::caller_of(fuse_req_t request)
{
    Caller caller;
    caller.thread = fuse_req_ctx(request)->pid;
    caller.own = own_thread(caller.thread);
    caller.process_id = caller.own ? static_cast<uint32_t>(::getpid()) : thread_group_of(caller.thread);
    return caller;
}

// Changes made by the layer itself are left out, so that it does not hear back what it just did.
// An empty path means the entry no longer has a name, which leaves nothing to report.
void FuseFileSystem::report(Caller const& caller, std::filesystem::path const& path)
{
    if (!caller.own && !path.empty())
        m_root->reports.report(path);
}

// The number must be one the kernel still holds a lookup on, since it is used as an address. The
// returned reference then keeps the Inode alive even if a forget arrives while the request is
// still at work.
std::shared_ptr<FuseFileSystem::Inode> FuseFileSystem::inode(fuse_ino_t number)
{
    if (number == FUSE_ROOT_ID)
        return m_root_inode;
    return reinterpret_cast<Inode*>(number)->shared_from_this();
}

fuse_ino_t FuseFileSystem::number_of(Inode const& inode) const
{
    if (&inode == m_root_inode.get())
        return FUSE_ROOT_ID;
    return reinterpret_cast<fuse_ino_t>(&inode);
}

// No number means the kernel was never told of this file or has forgotten it, so it has nothing
// cached to invalidate. The result carries no reference, so it is fit for naming the file to the
// kernel but not for turning back into an Inode.
std::optional<fuse_ino_t> FuseFileSystem::number_of_key(FileKey key)
{
    if (m_root_inode && m_root_inode->key == key)
        return FUSE_ROOT_ID;
    std::lock_guard lock(m_inodes_lock);
    auto it = m_inodes.find(key);
    if (it == m_inodes.end())
        return std::nullopt;
    return reinterpret_cast<fuse_ino_t>(it->second.get());
}

// A link gives its own key, not that of its target. Removal and renaming call this beforehand,
// because afterwards the old name no longer leads to the file.
std::optional<FileKey> FuseFileSystem::key_at(int parent_fd, std::string const& name)
{
    struct stat status {};
    if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FileKey { static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino) };
}

// Finds a name in an open folder and records where the file now lies. A success counts one lookup
// for the kernel, so the caller must answer with an entry, or call forget() with 1 if that answer
// cannot be delivered.
Result<std::pair<std::shared_ptr<FuseFileSystem::Inode>, struct stat>> FuseFileSystem::look_up(
    std::shared_ptr<Inode> const& parent, int parent_fd, std::string const& name)
{
    struct stat status {};
    if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(CoreError::from_errno(errno));
    FileKey key { static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino) };
    // The root has its own fixed number and no parent. Finding it again below itself would give it
    // a second Inode and a loop in the parents.
    if (key == m_root_inode->key)
        return fail(CoreError::from_errno(EIO));
    std::lock_guard lock(m_inodes_lock);
    // One Inode serves one key, so a file renamed since the last lookup is found again under the
    // number the kernel already has. For a new key the map makes an empty slot, filled just below.
    auto& slot = m_inodes[key];
    if (!slot) {
        slot = std::make_shared<Inode>();
        slot->key = key;
        slot->type = status.st_mode & S_IFMT;
    }
    // Found here now, whatever was recorded before.
    slot->parent = parent;
    slot->name = name;
    // Counted under the same lock that found the slot, so a forget on another thread cannot drop
    // the Inode between the two steps.
    slot->lookups++;
    return std::pair { slot, status };
}

// For callers that do not have the folder open yet.
Result<std::pair<std::shared_ptr<FuseFileSystem::Inode>, struct stat>> FuseFileSystem::look_up(
    std::shared_ptr<Inode> const& parent, std::string const& name)
{
    auto folder = TRY(open_inode(*parent));
    return look_up(parent, folder.get(), name);
}

// Takes back lookups the kernel has dropped. The root is never counted and lives as long as the
// file system. An Inode that leaves the map here may live on, through a request in progress or as
// the parent of another.
void FuseFileSystem::forget(fuse_ino_t number, uint64_t count)
{
    if (number == FUSE_ROOT_ID)
        return;
    std::shared_ptr<Inode> released; // freed after the lock
    std::lock_guard lock(m_inodes_lock);
    auto* raw = reinterpret_cast<Inode*>(number);
    // Clamped so the unsigned count cannot wrap: with 2 lookups left and a count of 3 it becomes 0
    // instead of a huge number that would keep the Inode forever.
    raw->lookups -= std::min(raw->lookups, count);
    if (raw->lookups == 0) {
        auto it = m_inodes.find(raw->key);
        // The map entry goes only if it is this very object, not another Inode that stands under
        // the same key.
        if (it != m_inodes.end() && it->second.get() == raw) {
            released = std::move(it->second);
            m_inodes.erase(it);
        }
    }
}

// Reopens a file from its recorded place instead of keeping a descriptor open for each known
// inode. The result is an O_PATH descriptor: good for fstat, the *at calls and proc_fd_path, but
// not for reading or writing. It fails with ENOENT once the file has no name and with ESTALE when
// something else now lies there.
Result<UniqueFd> FuseFileSystem::open_inode(Inode const& inode)
{
    if (&inode == m_root_inode.get())
        return duplicate(m_root_fd.get());
    // The names from the root down, read at once: a rename meanwhile only makes the entry
    // found below fail its check.
    std::vector<std::string> names;
    {
        std::lock_guard lock(m_inodes_lock);
        // Climbs from the file to the root, so the names come out last first. For docs/b.txt the
        // list is b.txt, docs, and the loop further down walks it backwards.
        for (Inode const* at = &inode; at != m_root_inode.get(); at = at->parent.get()) {
            if (!at->parent)
                return fail(CoreError::from_errno(ENOENT));
            // Ends the climb if the recorded parents ever form a loop, which would otherwise grow
            // the list without end while the lock is held.
            if (names.size() > 4096)
                return fail(CoreError::from_errno(ELOOP));
            names.push_back(at->name);
        }
    }
    UniqueFd current;
    int folder = m_root_fd.get();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        bool last = std::next(it) == names.rend();
        // All parts but the last must be folders. O_NOFOLLOW together with O_PATH opens a link
        // itself, so a link as the last part is reached as a link, and one in the middle fails
        // instead of leading out of the tree.
        int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
        UniqueFd next(::openat(folder, it->c_str(), flags));
        // ENOTDIR means that something recorded as a folder is one no longer, so the record is out
        // of date rather than the request wrong.
        if (!next.valid())
            return fail(CoreError::from_errno(errno == ENOTDIR ? ESTALE : errno));
        // The previous folder is closed here, after the next part has been opened relative to it.
        // In the first round the folder is m_root_fd, which current does not own and so does not
        // close.
        current = std::move(next);
        folder = current.get();
    }
    struct stat status {};
    if (::fstat(current.get(), &status) != 0)
        return fail(CoreError::from_errno(errno));
    // The walk went by names, and another file may have taken the name since. The key tells the
    // two apart, so no request works on the wrong file.
    if (FileKey { static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino) } != inode.key)
        return fail(CoreError::from_errno(ESTALE));
    return current;
}

// Records the new place after the backing rename has succeeded. Entries below a moved folder need
// no change, since their paths are built through the parent pointer each time. A key the map does
// not have needs no record.
void FuseFileSystem::moved(FileKey key, std::shared_ptr<Inode> const& parent, std::string const& name)
{
    std::lock_guard lock(m_inodes_lock);
    auto it = m_inodes.find(key);
    if (it == m_inodes.end())
        return;
    it->second->parent = parent;
    it->second->name = name;
}

// Takes the name and parent away but leaves the Inode in the map, because the kernel may still
// hold its number. From then on open_inode() answers ENOENT and mount_path() is empty, while files
// already open go on working through their own descriptors.
void FuseFileSystem::unlinked(FileKey key)
{
    std::shared_ptr<Inode> parent; // let go after the lock
    std::lock_guard lock(m_inodes_lock);
    auto it = m_inodes.find(key);
    if (it == m_inodes.end())
        return;
    parent = std::move(it->second->parent);
    it->second->name.clear();
}

// Builds the path below the root, such as docs/b.txt, without touching the disk. The root gives an
// empty string, and an entry that has lost its name, or lies below one that has, gives nothing:
// callers must keep the two apart.
std::optional<std::string> FuseFileSystem::relative_of(Inode const& inode)
{
    std::vector<std::string> names;
    {
        std::lock_guard lock(m_inodes_lock);
        for (Inode const* at = &inode; at != m_root_inode.get(); at = at->parent.get()) {
            if (!at->parent || names.size() > 4096)
                return std::nullopt;
            names.push_back(at->name);
        }
    }
    std::string relative;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!relative.empty())
            relative.push_back('/');
        relative += *it;
    }
    return relative;
}

// The path as users of the mount see it, or an empty one when the entry has no name. The root is
// returned as it is because appending an empty name would leave a trailing slash.
std::filesystem::path FuseFileSystem::mount_path(Inode const& inode)
{
    auto relative = relative_of(inode);
    if (!relative)
        return {};
    return relative->empty() ? m_root->folder : m_root->folder / *relative;
}

std::filesystem::path FuseFileSystem::mount_path(Inode const& folder, std::string const& name)
{
    auto path = mount_path(folder);
    return path.empty() ? path : path / name;
}

// The count is in units of 512 bytes, rounded up to whole blocks of 4096. With 5000 bytes present,
// (5000 + 4095) / 4096 gives 2 blocks, shown as 16. A file without recorded ranges, or whose
// ranges cannot be read, keeps the count from the disk.
struct stat FuseFileSystem::shown(struct stat status, int fd) const
{
    // A placeholder's blocks are those of its content on disk, whatever its attributes take.
    if (S_ISREG(status.st_mode)) {
        auto local = read_local_ranges(proc_fd_path(fd));
        if (local && *local) {
            int64_t bytes = (*local)->total();
            status.st_blocks = (bytes + 4095) / 4096 * 8;
        }
    }
    return status;
}

// Offset 0 with length 0 stands for all cached pages, and the attributes go with them. Nothing
// happens when the kernel has no number for the file or nothing is mounted.
void FuseFileSystem::invalidate_content(FileKey key)
{
    if (auto number = number_of_key(key); number && m_session)
        m_session->invalidate_inode(*number, 0, 0);
}

// A negative offset leaves the cached pages alone and drops just the attributes.
void FuseFileSystem::invalidate_attributes(FileKey key)
{
    if (auto number = number_of_key(key); number && m_session)
        m_session->invalidate_inode(*number, -1, 0);
}

// Runs the callback once the range is on disk, with 0, or with an errno when it cannot be had. The
// callback may run after this method has returned, so it must own all it uses. It also has to
// answer the request, since nothing here does, not even when the file cannot be opened.
void FuseFileSystem::when_local(fuse_req_t request, std::shared_ptr<Inode> const& inode, Caller const& caller,
    ByteRange range, std::function<void(int)> then)
{
    auto fd = open_inode(*inode);
    if (!fd)
        return then(errno_of(fd.error()));
    Hydration::Target target { inode->key, fd->get(), mount_path(*inode), caller.process_id, static_cast<uint32_t>(caller.thread) };
    auto& hydration = *m_connection->hydration;
    // An interrupted wait keeps its EINTR so the reader sees its signal. Other causes mean nothing
    // to a reader and become EIO.
    uint64_t id = hydration.begin_wait(target, range, [then = std::move(then)](int error) {
        then(error == 0 ? 0 : (error == EINTR ? EINTR : EIO));
    });
    // An interruption (a signal to the reader) gives up the wait; the fetch is told.
    fuse_req_interrupt_func(
        request,
        [](fuse_req_t interrupted, void* data) {
            auto* self = static_cast<FuseFileSystem*>(fuse_req_userdata(interrupted));
            self->m_connection->hydration->interrupt(reinterpret_cast<uintptr_t>(data));
        },
        reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    // The wait is begun and finished in two steps because the interrupt handler needs its id. The
    // handler is set before this call, while the request is still open. The id travels inside the
    // pointer itself, so there is no memory to free.
    hydration.finish_wait(id);
}

// --- Names -----------------------------------------------------------------------------------

void FuseFileSystem::reply_entry(fuse_req_t request, std::shared_ptr<Inode> const& inode, struct stat const& status)
{
    // Tells the kernel of a file that look_up() has just counted. If the file cannot be reopened
    // to work out its shown size on disk, the plain attributes are sent.
    fuse_entry_param entry {};
    entry.ino = number_of(*inode);
    entry.attr = status;
    if (S_ISREG(status.st_mode)) {
        if (auto fd = open_inode(*inode))
            entry.attr = shown(status, fd->get());
    }
    entry.attr_timeout = cache_seconds;
    entry.entry_timeout = cache_seconds;
    // A reply that did not arrive gives the kernel no reference, so it will send no forget for it.
    // The lookup is given back here, or the Inode would stay in the map.
    if (fuse_reply_entry(request, &entry) != 0)
        forget(entry.ino, 1);
}

// A name missing on disk may still exist at the provider, so ENOENT, and no other error, leads to
// a question there. If that brings nothing, the first answer stands and the caller sees ENOENT.
void FuseFileSystem::lookup(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    auto folder = inode(parent);
    auto found = look_up(folder, name);
    if (!found && errno_of(found.error()) == ENOENT) {
        if (auto fetched = fetch_placeholder(caller_of(request), folder, name))
            found = std::move(fetched);
    }
    if (!found)
        return (void)fuse_reply_err(request, errno_of(found.error()));
    reply_entry(request, found->first, found->second);
}

// Asks the provider about a single name and, if it knows it, makes the placeholder in the backing
// folder. Working through the folder's descriptor keeps this off the mount, where it would come
// back as a new request.
Result<std::pair<std::shared_ptr<FuseFileSystem::Inode>, struct stat>> FuseFileSystem::fetch_placeholder(Caller const& caller,
    std::shared_ptr<Inode> const& parent, std::string const& name)
{
    auto not_there = [] { return fail(CoreError::from_errno(ENOENT)); };
    // The provider's own calls look a name up before they make it: never for those.
    auto const& ask = m_connection->callbacks.fetch_placeholder;
    if (caller.own || !ask)
        return not_there();
    auto path = mount_path(*parent, name);
    auto folder = open_inode(*parent);
    if (path.empty() || !folder)
        return not_there();
    CfCallbackInfo info;
    info.connection_key = m_connection->key;
    info.context = m_connection->context;
    info.path = path;
    info.process_id = caller.process_id;
    auto placeholder = ask(info);
    // An answer under another name is not used: it would create an entry nobody asked for and
    // still leave this one missing.
    if (!placeholder || placeholder->name != name)
        return not_there();
    // The provider may have made it meanwhile: found all the same.
    auto created = create_placeholder_at(folder->get(), *placeholder);
    if (!created && hresult_of(created.error()) != hresult_already_exists)
        return fail(created.error());
    return look_up(parent, folder->get(), name);
}

// Attributes are read from the backing file at each request. The kernel's short cache is what
// keeps this from happening too often.
void FuseFileSystem::getattr(fuse_req_t request, fuse_ino_t number)
{
    auto node = inode(number);
    auto fd = open_inode(*node);
    if (!fd)
        return (void)fuse_reply_err(request, errno_of(fd.error()));
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0)
        return (void)fuse_reply_err(request, errno);
    auto attributes = shown(status, fd->get());
    fuse_reply_attr(request, &attributes, cache_seconds);
}

// First half of a change of attributes. Only giving a regular file a size above zero has to wait
// for content; everything else, including emptying a file, goes straight to finish_setattr().
void FuseFileSystem::setattr(fuse_req_t request, fuse_ino_t number, struct stat const& attributes, int to_set,
    fuse_file_info* info)
{
    auto node = inode(number);
    auto caller = caller_of(request);
    std::shared_ptr<OpenFile> file;
    // With a handle, the change comes through an open file. The reference is copied so that the
    // file outlives a release that arrives during the wait.
    if (info != nullptr && info->fh != 0)
        file = *reinterpret_cast<std::shared_ptr<OpenFile>*>(info->fh);
    if ((to_set & FUSE_SET_ATTR_SIZE) != 0 && node->type == S_IFREG && attributes.st_size > 0) {
        // Cutting a file keeps its first bytes, so they must be here first.
        auto fd = open_inode(*node);
        if (!fd)
            return (void)fuse_reply_err(request, errno_of(fd.error()));
        struct stat status {};
        if (::fstat(fd->get(), &status) != 0)
            return (void)fuse_reply_err(request, errno);
        // The smaller of the two sizes is what survives. Cutting 10000 bytes to 3000 waits for 0
        // to 3000, while growing them to 12000 waits for 0 to 10000.
        ByteRange kept { 0, std::min<int64_t>(status.st_size, attributes.st_size) };
        when_local(request, node, caller, kept, [this, request, node, attributes, to_set, file, caller](int error) {
            if (error != 0)
                return (void)fuse_reply_err(request, error);
            finish_setattr(request, node, attributes, to_set, file, caller);
        });
        return;
    }
    finish_setattr(request, node, attributes, to_set, file, caller);
}

// Applies mode, owner, size and times in that order and answers with the attributes read back. The
// first failure ends the request, and steps already done stay done. A change of mode or times on a
// link is passed over without an error, while a change of owner applies to the link itself.
void FuseFileSystem::finish_setattr(fuse_req_t request, std::shared_ptr<Inode> const& node, struct stat attributes,
    int to_set, std::shared_ptr<OpenFile> const& file, Caller const& caller)
{
    bool link = node->type == S_IFLNK;
    auto node_fd = open_inode(*node);
    if (!node_fd)
        return (void)fuse_reply_err(request, errno_of(node_fd.error()));
    // node_fd is an O_PATH descriptor, which fchmod and ftruncate refuse. This path leads to the
    // same open file, so a rename in the meantime does not matter.
    std::string path = proc_fd_path(node_fd->get());
    if ((to_set & FUSE_SET_ATTR_MODE) != 0 && !link && ::chmod(path.c_str(), attributes.st_mode & 07777) != 0)
        return (void)fuse_reply_err(request, errno);
    if ((to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        // An id of -1 tells the system to leave that half of the ownership as it is.
        uid_t user = (to_set & FUSE_SET_ATTR_UID) != 0 ? attributes.st_uid : static_cast<uid_t>(-1);
        gid_t group = (to_set & FUSE_SET_ATTR_GID) != 0 ? attributes.st_gid : static_cast<gid_t>(-1);
        if (::fchownat(node_fd->get(), "", user, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            return (void)fuse_reply_err(request, errno);
    }
    if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
        if (node->type != S_IFREG)
            return (void)fuse_reply_err(request, EINVAL);
        // Held from reading the placeholder state to marking the file as written, so that others
        // who take this lock never see ranges that belong to a different length.
        auto lock = m_root->locks.lock(node->key);
        UniqueFd writable;
        int fd = -1;
        // A handle opened for writing keeps its right to write even after the file's mode has
        // changed, when a fresh open could be refused.
        if (file && file->writer) {
            fd = file->fd.get();
        } else {
            writable = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            if (!writable.valid())
                return (void)fuse_reply_err(request, errno);
            fd = writable.get();
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            return (void)fuse_reply_err(request, errno);
        auto state = read_placeholder_state(path);
        if (!state)
            return (void)fuse_reply_err(request, EIO);
        if (state->local) {
            // The kept bytes are here (waited for above); bytes added by growing are zeros.
            ByteRanges local = *state->local;
            // Cutting a fully present file from 10000 to 3000 bytes leaves the range 0 to 3000.
            // Growing it to 12000 keeps 0 to 10000 and adds 10000 to 12000, so the zeros are not
            // fetched from the provider.
            local.clip({ 0, std::min<int64_t>(status.st_size, attributes.st_size) });
            if (attributes.st_size > status.st_size)
                local.add({ status.st_size, attributes.st_size });
            // Recorded before the cut, so that a failure here leaves the file's bytes as they
            // were.
            if (!write_local_ranges(path, local, attributes.st_size))
                return (void)fuse_reply_err(request, EIO);
        }
        if (::ftruncate(fd, attributes.st_size) != 0)
            return (void)fuse_reply_err(request, errno);
        // A new length is a change of content: the file is marked as written, and hydration is
        // told that what it knows of the old content no longer holds.
        if (state->placeholder()) {
            (void)mark_written(node_fd->get());
            m_connection->hydration->content_replaced(node->key);
        }
        if (file)
            file->wrote = true;
    }
    if ((to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0 && !link) {
        timespec times[2];
        // Each time starts out as leave alone, and the flags below replace it. The seconds need no
        // value, because they are ignored for UTIME_OMIT and UTIME_NOW.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_nsec = UTIME_OMIT;
        // The flag for now wins over a given time. This block comes after the size step because
        // truncating sets the modification time itself and would overwrite one asked for in the
        // same request.
        if ((to_set & FUSE_SET_ATTR_ATIME_NOW) != 0)
            times[0].tv_nsec = UTIME_NOW;
        else if ((to_set & FUSE_SET_ATTR_ATIME) != 0)
            times[0] = attributes.st_atim;
        if ((to_set & FUSE_SET_ATTR_MTIME_NOW) != 0)
            times[1].tv_nsec = UTIME_NOW;
        else if ((to_set & FUSE_SET_ATTR_MTIME) != 0)
            times[1] = attributes.st_mtim;
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            return (void)fuse_reply_err(request, errno);
    }
    // A change through a handle has set wrote, and release() will report it. Without a handle no
    // release follows, so the new size is reported here.
    if ((to_set & FUSE_SET_ATTR_SIZE) != 0 && !file)
        report(caller, mount_path(*node));
    struct stat status {};
    if (::fstat(node_fd->get(), &status) != 0)
        return (void)fuse_reply_err(request, errno);
    auto shown_status = shown(status, node_fd->get());
    fuse_reply_attr(request, &shown_status, cache_seconds);
}

void FuseFileSystem::readlink(fuse_req_t request, fuse_ino_t number)
{
    auto fd = open_inode(*inode(number));
    if (!fd)
        return (void)fuse_reply_err(request, errno_of(fd.error()));
    char target[PATH_MAX + 1];
    // An empty path makes the call read the link that the descriptor itself stands for. The result
    // is not terminated, and the extra byte in the buffer leaves room for the zero even when the
    // target fills PATH_MAX.
    ssize_t size = ::readlinkat(fd->get(), "", target, PATH_MAX);
    if (size < 0)
        return (void)fuse_reply_err(request, errno);
    target[size] = '\0';
    fuse_reply_readlink(request, target);
}

void FuseFileSystem::mknod(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode)
{
    // Only regular files: FIFOs, sockets and devices have no place in a drive.
    if (!S_ISREG(mode))
        return (void)fuse_reply_err(request, EPERM);
    auto folder = inode(parent);
    auto folder_fd = open_inode(*folder);
    if (!folder_fd)
        return (void)fuse_reply_err(request, errno_of(folder_fd.error()));
    auto caller = caller_of(request);
    // An own call that announced a create gets a placeholder with the announced details instead of
    // a plain empty file. Other callers, and own calls without a matching create, get the ordinary
    // file.
    if (auto pending = caller.own ? take_create(folder->key, name, caller.thread) : std::nullopt) {
        auto created = create_placeholder_at(folder_fd->get(), pending->info);
        if (!created)
            return (void)fuse_reply_err(request, errno_of(created.error()));
    } else if (::mknodat(folder_fd->get(), name, (mode & 07777) | S_IFREG, 0) != 0) {
        return (void)fuse_reply_err(request, errno);
    }
    // Looked up through the descriptor used for creating, so both steps see the same folder even
    // if it is renamed in between. This also counts the lookup that reply_entry() hands to the
    // kernel.
    auto found = look_up(folder, folder_fd->get(), name);
    if (!found)
        return (void)fuse_reply_err(request, errno_of(found.error()));
    report(caller, mount_path(*found->first));
    reply_entry(request, found->first, found->second);
}

// Works like mknod() for folders: an announced create becomes a placeholder, and anything else is
// made as a plain folder.
void FuseFileSystem::mkdir(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode)
{
    auto folder = inode(parent);
    auto folder_fd = open_inode(*folder);
    if (!folder_fd)
        return (void)fuse_reply_err(request, errno_of(folder_fd.error()));
    auto caller = caller_of(request);
    if (auto pending = caller.own ? take_create(folder->key, name, caller.thread) : std::nullopt) {
        auto created = create_placeholder_at(folder_fd->get(), pending->info);
        if (!created)
            return (void)fuse_reply_err(request, errno_of(created.error()));
    } else if (::mkdirat(folder_fd->get(), name, mode & 07777) != 0) {
        return (void)fuse_reply_err(request, errno);
    }
    auto found = look_up(folder, folder_fd->get(), name);
    if (!found)
        return (void)fuse_reply_err(request, errno_of(found.error()));
    report(caller, mount_path(*found->first));
    reply_entry(request, found->first, found->second);
}

// The target is stored as given and not checked. A pending create is not considered here, so a
// link is always made as an ordinary one.
void FuseFileSystem::symlink(fuse_req_t request, char const* target, fuse_ino_t parent, char const* name)
{
    auto folder = inode(parent);
    auto folder_fd = open_inode(*folder);
    if (!folder_fd)
        return (void)fuse_reply_err(request, errno_of(folder_fd.error()));
    if (::symlinkat(target, folder_fd->get(), name) != 0)
        return (void)fuse_reply_err(request, errno);
    auto found = look_up(folder, folder_fd->get(), name);
    if (!found)
        return (void)fuse_reply_err(request, errno_of(found.error()));
    report(caller_of(request), mount_path(*found->first));
    reply_entry(request, found->first, found->second);
}

// Serves both unlink and rmdir. The request is answered by the callback of delete_entry(), which
// may outlive this method, so it captures copies.
void FuseFileSystem::remove(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    auto folder = inode(parent);
    auto folder_fd = open_inode(*folder);
    if (!folder_fd)
        return (void)fuse_reply_err(request, errno_of(folder_fd.error()));
    auto caller = caller_of(request);
    auto path = mount_path(*folder, name);
    // Read before the deletion, because the callback needs it to find the Inode whose name is
    // gone. It stays empty if the name does not exist, and then there is nothing to unlink.
    auto removed = key_at(folder_fd->get(), name);
    delete_entry(m_connection, std::move(*folder_fd), name, path, caller.process_id,
        [this, request, caller, path, removed](int error) {
            // After a failure the entry is still there, so its recorded name must stay and nothing
            // is reported.
            if (error == 0) {
                if (removed)
                    unlinked(*removed);
                report(caller, path);
            }
            fuse_reply_err(request, error);
        });
}

// Both folders are opened and both paths built before anything moves. The bookkeeping waits in the
// callback until the outcome is known. The new name is copied into it as a string, because the
// kernel's buffer lasts only as long as this call.
void FuseFileSystem::rename(fuse_req_t request, fuse_ino_t parent, char const* name, fuse_ino_t new_parent,
    char const* new_name, unsigned flags)
{
    auto from_folder = inode(parent);
    auto to_folder = inode(new_parent);
    auto from_fd = open_inode(*from_folder);
    if (!from_fd)
        return (void)fuse_reply_err(request, errno_of(from_fd.error()));
    auto to_fd = open_inode(*to_folder);
    if (!to_fd)
        return (void)fuse_reply_err(request, errno_of(to_fd.error()));
    auto caller = caller_of(request);
    auto from_path = mount_path(*from_folder, name);
    auto to_path = mount_path(*to_folder, new_name);
    // What moves and what it replaces, for the names kept of both.
    auto moving = key_at(from_fd->get(), name);
    auto replaced = key_at(to_fd->get(), new_name);
    rename_entry(m_connection, std::move(*from_fd), name, std::move(*to_fd), new_name, from_path, to_path, caller.process_id,
        flags, [this, request, caller, from_path, to_path, moving, replaced, to_folder, new_name = std::string(new_name)](int error) {
            if (error == 0) {
                // When both names lead to the same file, nothing was replaced, and clearing its
                // name would be wrong. Otherwise the replaced file loses its name before the moved
                // one takes it over.
                if (replaced && replaced != moving)
                    unlinked(*replaced);
                if (moving)
                    moved(*moving, to_folder, new_name);
                report(caller, from_path);
                report(caller, to_path);
            }
            fuse_reply_err(request, error);
        });
}

// --- Files -----------------------------------------------------------------------------------

void FuseFileSystem::open(fuse_req_t request, fuse_ino_t number, fuse_file_info* info)
{
    // First half of opening. A reader gets its handle at once and waits later, read by read. A
    // writer that truncates needs none of the old bytes and does not wait either.
    auto node = inode(number);
    if (node->type != S_IFREG)
        return (void)fuse_reply_err(request, node->type == S_IFDIR ? EISDIR : EINVAL);
    auto caller = caller_of(request);
    bool writer = (info->flags & O_ACCMODE) != O_RDONLY;
    bool truncate = (info->flags & O_TRUNC) != 0;
    if (writer && !truncate) {
        // A writer works on the whole file: it is all brought here before the open completes.
        auto fd = open_inode(*node);
        if (!fd)
            return (void)fuse_reply_err(request, errno_of(fd.error()));
        struct stat status {};
        if (::fstat(fd->get(), &status) != 0)
            return (void)fuse_reply_err(request, errno);
        // The structure belongs to the running request and is gone when this method returns, so
        // the callback works on a copy.
        fuse_file_info copy = *info;
        when_local(request, node, caller, { 0, status.st_size }, [this, request, node, copy](int error) {
            if (error != 0)
                return (void)fuse_reply_err(request, error);
            finish_open(request, node, copy);
        });
        return;
    }
    finish_open(request, node, *info);
}

// Second half of opening, run when the content a writer needs is on disk. It opens the backing
// file, empties it if asked, counts the open and hands over the handle.
void FuseFileSystem::finish_open(fuse_req_t request, std::shared_ptr<Inode> const& node, fuse_file_info info)
{
    bool writer = (info.flags & O_ACCMODE) != O_RDONLY;
    bool truncate = writer && (info.flags & O_TRUNC) != 0;
    // The kernel already serves O_DIRECT readers without its cache; the backing file is read
    // through splice, which direct I/O would refuse.
    int flags = info.flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_NOFOLLOW | O_DIRECT);
    auto node_fd = open_inode(*node);
    if (!node_fd)
        return (void)fuse_reply_err(request, errno_of(node_fd.error()));
    std::string path = proc_fd_path(node_fd->get());
    auto file = std::make_shared<OpenFile>();
    file->inode = node;
    file->writer = writer;
    file->fd = UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!file->fd.valid())
        return (void)fuse_reply_err(request, errno);
    if (truncate) {
        // The cut, the placeholder state and the mark change together, as in finish_setattr().
        auto lock = m_root->locks.lock(node->key);
        // Cut first: an empty file has all its content, so no claim outlives the old bytes.
        if (::ftruncate(file->fd.get(), 0) != 0)
            return (void)fuse_reply_err(request, errno);
        // Read after the cut. Clearing the ranges means that no part is missing any more, which is
        // how read() takes a file without ranges: it serves it straight from the disk.
        auto state = read_placeholder_state(path);
        if (state && state->placeholder()) {
            (void)write_local_ranges(path, std::nullopt, 0);
            (void)mark_written(node_fd->get());
            m_connection->hydration->content_replaced(node->key);
        }
        file->wrote = true;
    }
    // Counted and held before the reply, since the kernel may send a read or even the release as
    // soon as the reply is out.
    m_connection->hydration->opened(node->key, writer);
    info.fh = reinterpret_cast<uint64_t>(hold(file));
    info.keep_cache = 1; // every change behind the kernel's back invalidates the pages
    // The kernel will not release a handle it never received, so the count and the handle are
    // undone here.
    if (fuse_reply_open(request, &info) != 0) {
        m_connection->hydration->closed(node->key, writer);
        let_go(info.fh);
    }
}

// Makes and opens a file in one request. A new file is an ordinary one with all its content on
// disk, so there is nothing to fetch and no placeholder state to write.
void FuseFileSystem::create(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode, fuse_file_info* info)
{
    auto folder = inode(parent);
    auto folder_fd = open_inode(*folder);
    if (!folder_fd)
        return (void)fuse_reply_err(request, errno_of(folder_fd.error()));
    auto caller = caller_of(request);
    // O_NOFOLLOW makes the call fail on a link under this name instead of opening whatever it
    // points to.
    int flags = (info->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC) & ~O_NOCTTY;
    UniqueFd fd(::openat(folder_fd->get(), name, flags, mode & 07777));
    if (!fd.valid())
        return (void)fuse_reply_err(request, errno);
    auto found = look_up(folder, folder_fd->get(), name);
    if (!found)
        return (void)fuse_reply_err(request, errno_of(found.error()));
    auto file = std::make_shared<OpenFile>();
    file->fd = std::move(fd);
    file->inode = found->first;
    file->writer = (info->flags & O_ACCMODE) != O_RDONLY;
    // Set although nothing has been written, so that release() reports the new file even if it
    // stays empty.
    file->wrote = true;
    m_connection->hydration->opened(file->inode->key, file->writer);
    info->fh = reinterpret_cast<uint64_t>(hold(file));
    info->keep_cache = 1;
    report(caller, mount_path(*found->first));
    fuse_entry_param entry {};
    entry.ino = number_of(*found->first);
    entry.attr = found->second;
    entry.attr_timeout = cache_seconds;
    entry.entry_timeout = cache_seconds;
    // The reply would have handed over both a handle and a lookup. If it fails, neither will come
    // back from the kernel, so the open count, the handle and the lookup are each undone.
    if (fuse_reply_create(request, &entry, info) != 0) {
        m_connection->hydration->closed(file->inode->key, file->writer);
        let_go(info->fh);
        forget(entry.ino, 1);
    }
}

void FuseFileSystem::read(fuse_req_t request, size_t size, off_t offset, fuse_file_info* info)
{
    auto file = *reinterpret_cast<std::shared_ptr<OpenFile>*>(info->fh);
    // The captured reference keeps the descriptor open until the answer is sent, even if the
    // handle is released during a wait.
    auto reply = [request, file, size, offset](int error) {
        if (error != 0)
            return (void)fuse_reply_err(request, error);
        fuse_bufvec data = FUSE_BUFVEC_INIT(size);
        // Names the descriptor and a position instead of carrying bytes, so the data can be
        // spliced to the kernel without a copy through this process. The position is given
        // explicitly, so reads on one handle do not disturb each other.
        data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        data.buf[0].fd = file->fd.get();
        data.buf[0].pos = offset;
        fuse_reply_data(request, &data, FUSE_BUF_SPLICE_MOVE);
    };
    // Asked anew at each read because content arrives while the file is open. An error here
    // differs from having no ranges: the latter means that the whole file is present.
    auto local = read_local_ranges_of(file->fd.get());
    if (!local)
        return (void)fuse_reply_err(request, EIO);
    if (!*local)
        return reply(0);
    struct stat status {};
    if (::fstat(file->fd.get(), &status) != 0)
        return (void)fuse_reply_err(request, errno);
    // Cut at the end of the file, past which there is nothing to fetch. Reading 4096 bytes at 8192
    // of a 10000-byte file needs 8192 to 10000. A read starting at 10000 needs nothing and goes on
    // to an empty reply.
    ByteRange range { offset, std::min<int64_t>(status.st_size, offset + static_cast<int64_t>(size)) };
    if (range.empty() || (*local)->covers(range))
        return reply(0);
    when_local(request, file->inode, caller_of(request), range, std::move(reply));
}

// Does not wait for content: opening for writing has already brought the whole file here or
// emptied it. A write can be partial, so the kernel is told the number of bytes really written.
void FuseFileSystem::write(fuse_req_t request, char const* bytes, size_t size, off_t offset, fuse_file_info* info)
{
    auto file = *reinterpret_cast<std::shared_ptr<OpenFile>*>(info->fh);
    auto lock = m_root->locks.lock(file->inode->key);
    ssize_t written = ::pwrite(file->fd.get(), bytes, size, offset);
    // A failed write leaves the mark and the wrote flag alone, so it does not by itself take the
    // file out of sync.
    if (written < 0)
        return (void)fuse_reply_err(request, errno);
    // Under the file's lock with the write, so that no in-sync mark slips in between.
    (void)mark_written(file->fd.get());
    file->wrote = true;
    fuse_reply_write(request, static_cast<size_t>(written));
}

// Last use of a handle. Changes are reported here once instead of at each write. The path is
// worked out now, so a file renamed while open is reported under its present name, and a deleted
// one, having no path, is not reported.
void FuseFileSystem::release(fuse_req_t request, fuse_file_info* info)
{
    auto file = let_go(info->fh);
    m_connection->hydration->closed(file->inode->key, file->writer);
    if (file->wrote)
        report(caller_of(request), mount_path(*file->inode));
    fuse_reply_err(request, 0);
}

// Works on the backing file, where writes have already gone.
void FuseFileSystem::fsync(fuse_req_t request, int data_only, fuse_file_info* info)
{
    auto file = *reinterpret_cast<std::shared_ptr<OpenFile>*>(info->fh);
    int result = data_only ? ::fdatasync(file->fd.get()) : ::fsync(file->fd.get());
    fuse_reply_err(request, result == 0 ? 0 : errno);
}

// --- Folders ---------------------------------------------------------------------------------

void FuseFileSystem::opendir(fuse_req_t request, fuse_ino_t number, fuse_file_info* info)
{
    auto node = inode(number);
    auto node_fd = open_inode(*node);
    if (!node_fd)
        return (void)fuse_reply_err(request, errno_of(node_fd.error()));
    // Opened again for reading, because a listing cannot be read from an O_PATH descriptor.
    // node_fd closes by itself when the method ends.
    int fd = ::open(proc_fd_path(node_fd->get()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return (void)fuse_reply_err(request, errno);
    // On success the stream owns the descriptor, and closedir closes both. On failure it is still
    // ours to close, and errno is saved first because close may change it.
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        int error = errno;
        ::close(fd);
        return (void)fuse_reply_err(request, error);
    }
    auto* handle = new DirectoryHandle { stream, 0, nullptr };
    {
        std::lock_guard lock(m_handles_lock);
        m_open_directories.insert(handle);
    }
    info->fh = reinterpret_cast<uint64_t>(handle);
    // Without a delivered handle no releasedir will come, so it is taken out of the set and freed
    // here.
    if (fuse_reply_open(request, info) != 0) {
        {
            std::lock_guard lock(m_handles_lock);
            m_open_directories.erase(handle);
        }
        ::closedir(stream);
        delete handle;
    }
}

// Fills one reply with as many entries as fit and leaves the stream ready for the next request. A
// reply without bytes tells the kernel that the listing has ended.
void FuseFileSystem::readdir(fuse_req_t request, size_t size, off_t offset, fuse_file_info* info)
{
    auto* handle = reinterpret_cast<DirectoryHandle*>(info->fh);
    std::vector<char> buffer(size);
    size_t remaining = size;
    char* position = buffer.data();
    // The kernel went back or skipped, so the stream is moved there. The held entry belongs to the
    // old position and is dropped.
    if (offset != handle->offset) {
        ::seekdir(handle->stream, offset);
        handle->entry = nullptr;
        handle->offset = offset;
    }
    while (true) {
        if (handle->entry == nullptr) {
            // A null result means either the end or an error, and errno tells them apart only if
            // it was cleared before.
            errno = 0;
            handle->entry = ::readdir(handle->stream);
            if (handle->entry == nullptr) {
                // Once entries are in the buffer they are sent, and an error at that point just
                // ends this reply. It is answered as an error only when there is nothing else to
                // send.
                if (errno != 0 && remaining == size)
                    return (void)fuse_reply_err(request, errno);
                break;
            }
        }
        struct stat status {};
        status.st_ino = handle->entry->d_ino;
        // The directory entry's type is the S_IFMT value without its lower twelve bits: 4 for a
        // folder becomes octal 040000, which is S_IFDIR.
        status.st_mode = static_cast<mode_t>(handle->entry->d_type) << 12;
        off_t next = handle->entry->d_off;
        size_t used = fuse_add_direntry(request, position, remaining, handle->entry->d_name, &status, next);
        // When an entry does not fit, the call returns the size it would need and writes nothing.
        // The entry stays in the handle and opens the next reply, so none is lost between two
        // requests.
        if (used > remaining)
            break;
        position += used;
        remaining -= used;
        handle->entry = nullptr;
        // The kernel sends this value back to continue. As long as the two agree, no seek is
        // needed.
        handle->offset = next;
    }
    fuse_reply_buf(request, buffer.data(), size - remaining);
}

// Out of the set before it is freed, so that the destructor does not free it again.
void FuseFileSystem::releasedir(fuse_req_t request, fuse_file_info* info)
{
    auto* handle = reinterpret_cast<DirectoryHandle*>(info->fh);
    {
        std::lock_guard lock(m_handles_lock);
        m_open_directories.erase(handle);
    }
    ::closedir(handle->stream);
    delete handle;
    fuse_reply_err(request, 0);
}

// Shows the figures of the file system that holds the backing tree.
void FuseFileSystem::statfs(fuse_req_t request)
{
    struct statvfs status {};
    if (::fstatvfs(m_root_fd.get(), &status) != 0)
        return (void)fuse_reply_err(request, errno);
    fuse_reply_statfs(request, &status);
}

// --- Extended attributes ---------------------------------------------------------------------

void FuseFileSystem::setxattr(fuse_req_t request, fuse_ino_t number, char const* name, char const* value, size_t size,
    int flags)
{
    auto node = inode(number);
    if (node->type == S_IFLNK)
        return (void)fuse_reply_err(request, ENOTSUP);
    auto node_fd = open_inode(*node);
    if (!node_fd)
        return (void)fuse_reply_err(request, errno_of(node_fd.error()));
    std::string_view attribute = name;
    // The pin is the one attribute of the layer's own that a caller may set, so it is tested
    // before the refusal of private names. Its value must parse as a pin state, or the request
    // ends in EINVAL.
    if (attribute == placeholder_pin_attribute) {
        auto pin = parse_pin(std::string_view(value, size));
        if (!pin)
            return (void)fuse_reply_err(request, EINVAL);
        {
            // The inner block ends the lock before the change is reported and answered.
            auto lock = m_root->locks.lock(node->key);
            auto written = set_pin_on_disk(node_fd->get(), *pin);
            if (!written)
                return (void)fuse_reply_err(request, errno_of(written.error()));
        }
        report(caller_of(request), mount_path(*node));
        return (void)fuse_reply_err(request, 0);
    }
    if (is_private_attribute(attribute))
        return (void)fuse_reply_err(request, EPERM);
    if (::setxattr(proc_fd_path(node_fd->get()).c_str(), name, value, size, flags) != 0)
        return (void)fuse_reply_err(request, errno);
    fuse_reply_err(request, 0);
}

void FuseFileSystem::getxattr(fuse_req_t request, fuse_ino_t number, char const* name, size_t size)
{
    auto node = inode(number);
    if (node->type == S_IFLNK)
        return (void)fuse_reply_err(request, ENOTSUP);
    std::string_view attribute = name;
    // A private name is answered as if it did not exist. The same name gets EPERM when a caller
    // tries to set or remove it.
    if (is_private_attribute(attribute) && attribute != placeholder_pin_attribute)
        return (void)fuse_reply_err(request, ENODATA);
    auto node_fd = open_inode(*node);
    if (!node_fd)
        return (void)fuse_reply_err(request, errno_of(node_fd.error()));
    // A size of 0 asks how long the value is. It is then read into a buffer of 65536 bytes, the
    // largest value Linux allows, and just its length is sent. With a real size, a value that does
    // not fit fails with ERANGE from the system.
    std::vector<char> value(size > 0 ? size : 65536);
    ssize_t length = ::getxattr(proc_fd_path(node_fd->get()).c_str(), name, value.data(), value.size());
    if (length < 0)
        return (void)fuse_reply_err(request, errno);
    if (size == 0)
        return (void)fuse_reply_xattr(request, static_cast<size_t>(length));
    fuse_reply_buf(request, value.data(), static_cast<size_t>(length));
}

void FuseFileSystem::listxattr(fuse_req_t request, fuse_ino_t number, size_t size)
{
    auto node = inode(number);
    if (node->type == S_IFLNK)
        return (void)fuse_reply_err(request, ENOTSUP);
    auto node_fd = open_inode(*node);
    if (!node_fd)
        return (void)fuse_reply_err(request, errno_of(node_fd.error()));
    // The full list is read whatever size was asked for, because hiding names changes the length
    // and the caller's size applies to the shortened list.
    std::vector<char> names(65536);
    ssize_t length = ::listxattr(proc_fd_path(node_fd->get()).c_str(), names.data(), names.size());
    if (length < 0)
        return (void)fuse_reply_err(request, errno);
    std::string shown_names;
    // Names follow one another, each ended by a zero. For user.a and user.b the length is 14, and
    // the position goes from 0 to 7 and then to 14, where the loop stops.
    for (size_t at = 0; at < static_cast<size_t>(length);) {
        std::string_view attribute(names.data() + at);
        at += attribute.size() + 1;
        if (!is_private_attribute(attribute) || attribute == placeholder_pin_attribute) {
            shown_names += attribute;
            shown_names += '\0';
        }
    }
    // Both the length given here and the check below use the filtered list, so a caller that asks
    // first and then brings a buffer of that size gets a matching answer.
    if (size == 0)
        return (void)fuse_reply_xattr(request, shown_names.size());
    if (shown_names.size() > size)
        return (void)fuse_reply_err(request, ERANGE);
    fuse_reply_buf(request, shown_names.data(), shown_names.size());
}

void FuseFileSystem::removexattr(fuse_req_t request, fuse_ino_t number, char const* name)
{
    auto node = inode(number);
    if (node->type == S_IFLNK)
        return (void)fuse_reply_err(request, ENOTSUP);
    auto node_fd = open_inode(*node);
    if (!node_fd)
        return (void)fuse_reply_err(request, errno_of(node_fd.error()));
    std::string_view attribute = name;
    // Removing the pin means setting it to Unspecified, under the same lock and with the same
    // report as setting it to another state.
    if (attribute == placeholder_pin_attribute) {
        {
            auto lock = m_root->locks.lock(node->key);
            auto written = set_pin_on_disk(node_fd->get(), CfPinState::Unspecified);
            if (!written)
                return (void)fuse_reply_err(request, errno_of(written.error()));
        }
        report(caller_of(request), mount_path(*node));
        return (void)fuse_reply_err(request, 0);
    }
    if (is_private_attribute(attribute))
        return (void)fuse_reply_err(request, EPERM);
    if (::removexattr(proc_fd_path(node_fd->get()).c_str(), name) != 0)
        return (void)fuse_reply_err(request, errno);
    fuse_reply_err(request, 0);
}

// --- The operation table ---------------------------------------------------------------------

struct FuseOperations {
    // The user data is the pointer that mount() gave to the session, so it is valid for as long as
    // the file system outlives its session.
    static FuseFileSystem& self(fuse_req_t request) { return *static_cast<FuseFileSystem*>(fuse_req_userdata(request)); }

    // Connects the library's C callbacks to the methods. The lambdas capture nothing, as they must
    // to become plain function pointers, and find the object through the request. Operations not
    // set here stay null and are left to the library's default.
    static fuse_lowlevel_ops table()
    {
        fuse_lowlevel_ops operations {};
        operations.init = [](void*, fuse_conn_info* connection) {
            // Each splice feature is asked for only where the kernel offers it. They serve the
            // replies of read(), which pass a descriptor instead of bytes.
            if ((connection->capable & FUSE_CAP_SPLICE_WRITE) != 0)
                connection->want |= FUSE_CAP_SPLICE_WRITE;
            if ((connection->capable & FUSE_CAP_SPLICE_MOVE) != 0)
                connection->want |= FUSE_CAP_SPLICE_MOVE;
            // Writes reach the backing file at once: a write takes the file out of sync when
            // it happens, not when the kernel flushes its cache.
            connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
            // Direct reads are then plain requests, which a reader's signal interrupts.
            connection->want &= ~FUSE_CAP_ASYNC_DIO;
        };
        operations.lookup = [](fuse_req_t r, fuse_ino_t parent, char const* name) { self(r).lookup(r, parent, name); };
        // The kernel expects no answer to a forget, but the request must still be ended, which
        // fuse_reply_none does.
        operations.forget = [](fuse_req_t r, fuse_ino_t number, uint64_t count) {
            self(r).forget(number, count);
            fuse_reply_none(r);
        };
        // Many forgets in one request: each number is given back separately, and the request is
        // ended once.
        operations.forget_multi = [](fuse_req_t r, size_t count, fuse_forget_data* items) {
            for (size_t i = 0; i < count; ++i)
                self(r).forget(items[i].ino, items[i].nlookup);
            fuse_reply_none(r);
        };
        operations.getattr = [](fuse_req_t r, fuse_ino_t number, fuse_file_info*) { self(r).getattr(r, number); };
        operations.setattr = [](fuse_req_t r, fuse_ino_t number, struct stat* attributes, int to_set, fuse_file_info* info) {
            self(r).setattr(r, number, *attributes, to_set, info);
        };
        operations.readlink = [](fuse_req_t r, fuse_ino_t number) { self(r).readlink(r, number); };
        operations.mknod = [](fuse_req_t r, fuse_ino_t parent, char const* name, mode_t mode, dev_t) {
            self(r).mknod(r, parent, name, mode);
        };
        operations.mkdir = [](fuse_req_t r, fuse_ino_t parent, char const* name, mode_t mode) {
            self(r).mkdir(r, parent, name, mode);
        };
        operations.unlink = [](fuse_req_t r, fuse_ino_t parent, char const* name) { self(r).remove(r, parent, name); };
        operations.rmdir = [](fuse_req_t r, fuse_ino_t parent, char const* name) { self(r).remove(r, parent, name); };
        operations.symlink = [](fuse_req_t r, char const* target, fuse_ino_t parent, char const* name) {
            self(r).symlink(r, target, parent, name);
        };
        operations.rename = [](fuse_req_t r, fuse_ino_t parent, char const* name, fuse_ino_t new_parent,
                                char const* new_name, unsigned flags) {
            self(r).rename(r, parent, name, new_parent, new_name, flags);
        };
        // A second name for a file would be a second item the service knows nothing of.
        operations.link = [](fuse_req_t r, fuse_ino_t, fuse_ino_t, char const*) { fuse_reply_err(r, EPERM); };
        operations.open = [](fuse_req_t r, fuse_ino_t number, fuse_file_info* info) { self(r).open(r, number, info); };
        operations.read = [](fuse_req_t r, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
            self(r).read(r, size, offset, info);
        };
        operations.write = [](fuse_req_t r, fuse_ino_t, char const* bytes, size_t size, off_t offset, fuse_file_info* info) {
            self(r).write(r, bytes, size, offset, info);
        };
        // Sent when a descriptor is closed, possibly several times for one handle. Writes have
        // already reached the backing file, so there is nothing to do, and reporting waits for the
        // release.
        operations.flush = [](fuse_req_t r, fuse_ino_t, fuse_file_info*) { fuse_reply_err(r, 0); };
        operations.release = [](fuse_req_t r, fuse_ino_t, fuse_file_info* info) { self(r).release(r, info); };
        operations.fsync = [](fuse_req_t r, fuse_ino_t, int data_only, fuse_file_info* info) {
            self(r).fsync(r, data_only, info);
        };
        operations.opendir = [](fuse_req_t r, fuse_ino_t number, fuse_file_info* info) { self(r).opendir(r, number, info); };
        operations.readdir = [](fuse_req_t r, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
            self(r).readdir(r, size, offset, info);
        };
        operations.releasedir = [](fuse_req_t r, fuse_ino_t, fuse_file_info* info) { self(r).releasedir(r, info); };
        // Syncs the backing folder through the descriptor inside its stream, which remains the
        // stream's to close.
        operations.fsyncdir = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info* info) {
            auto* handle = reinterpret_cast<FuseFileSystem::DirectoryHandle*>(info->fh);
            fuse_reply_err(r, ::fsync(::dirfd(handle->stream)) == 0 ? 0 : errno);
        };
        operations.statfs = [](fuse_req_t r, fuse_ino_t) { self(r).statfs(r); };
        operations.setxattr = [](fuse_req_t r, fuse_ino_t number, char const* name, char const* value, size_t size, int flags) {
            self(r).setxattr(r, number, name, value, size, flags);
        };
        operations.getxattr = [](fuse_req_t r, fuse_ino_t number, char const* name, size_t size) {
            self(r).getxattr(r, number, name, size);
        };
        operations.listxattr = [](fuse_req_t r, fuse_ino_t number, size_t size) { self(r).listxattr(r, number, size); };
        operations.removexattr = [](fuse_req_t r, fuse_ino_t number, char const* name) {
            self(r).removexattr(r, number, name);
        };
        operations.create = [](fuse_req_t r, fuse_ino_t parent, char const* name, mode_t mode, fuse_file_info* info) {
            self(r).create(r, parent, name, mode, info);
        };
        return operations;
    }
};

// Prepares the root and then starts serving. The order matters: requests may arrive as soon as the
// session is mounted, and they need the root's Inode, key and descriptor.
Result<void> FuseFileSystem::mount(int threads)
{
    m_root_inode = std::make_shared<Inode>();
    // Copied from the descriptor the root already holds. Opening the folder by its path once the
    // mount covers it would lead back into this file system instead of the backing tree.
    m_root_fd = duplicate(m_root->tree_fd.get());
    if (!m_root_fd.valid())
        return fail(hresult_from_errno_error(errno));
    // look_up() compares with this key to recognise the root, so it has to be known before the
    // first request.
    m_root_inode->key = TRY(file_key_of(m_root_fd.get()));
    m_root_inode->type = S_IFDIR;
    // Static, so the table stays in place for as long as sessions use it, and is built once for
    // all of them.
    static fuse_lowlevel_ops const operations = FuseOperations::table();
    m_session = TRY(FuseSession::mount(m_root->folder, operations, this, threads));
    return {};
}

}
