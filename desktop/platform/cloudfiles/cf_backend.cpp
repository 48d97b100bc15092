/*
 * Offers sync roots, placeholders and provider callbacks on top of ordinary folder trees, with
 * HRESULT errors. A path is resolved to the innermost registered root and opened beneath that
 * root's tree descriptor; changes to a file are made under a lock chosen by its file key. Missing
 * content travels from hydration to the provider's fetch handler on a callback thread, and comes
 * back through execute(). Registering, connecting and disconnecting are serialised by
 * m_connecting, which is taken before m_lock, the lock around the maps of roots and connections.
 */
#include "desktop/platform/cloudfiles/cf_backend.h"

#include "desktop/platform/cloudfiles/entry_changes.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "desktop/platform/cloudfiles/placeholder_files.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"

namespace drive {

namespace {

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores, so an identity holds no slash,
// dot or space.
bool is_valid_root_identity(std::string_view identity)
{
    if (identity.empty() || identity.size() > 128)
        return false;
    for (char c : identity) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

// Gives a folder the one spelling used as a key in m_roots: "/a/./b/" becomes "/a/b". The work is
// purely textual, so links are not resolved, and a relative path is refused.
Result<std::filesystem::path> normal_folder(std::filesystem::path const& folder)
{
    if (!folder.is_absolute())
        return fail(hresult_error(hresult_fail));
    auto normal = folder.lexically_normal();
    if (normal.has_filename() || normal == normal.root_path())
        return normal;
    return normal.parent_path(); // a trailing separator
}

}

CfBackend::CfBackend(Timeouts timeouts)
    : m_timeouts(timeouts)
{
}

CfBackend::~CfBackend() = default;

// --- Roots -----------------------------------------------------------------------------------

std::optional<CfBackend::Resolved> CfBackend::resolve(std::filesystem::path const& path) const
{
    std::lock_guard lock(m_lock);
    // Matching folders all lie on the way to the same path, so the longer one is the inner one:
    // with /a and /a/b registered, /a/b/c belongs to /a/b. The result shares ownership of the
    // root, which stays alive even if it is unregistered meanwhile.
    std::optional<Resolved> best;
    for (auto const& [folder, root] : m_roots) {
        auto relative = relative_below(root->folder, path);
        if (!relative)
            continue;
        // Folders may nest; the innermost root holds the path.
        if (!best || root->folder.native().size() > best->root->folder.native().size())
            best = Resolved { root, std::move(*relative), path };
    }
    return best;
}

// Finds a root by its exact folder, unlike resolve(), which also accepts paths below it. Null for
// a relative path or a folder that is not registered.
std::shared_ptr<CfBackend::Root> CfBackend::root_at(std::filesystem::path const& folder) const
{
    auto normal = normal_folder(folder);
    if (!normal)
        return nullptr;
    std::lock_guard lock(m_lock);
    auto it = m_roots.find(normal->native());
    return it == m_roots.end() ? nullptr : it->second;
}

// Returns a copy, so callers can walk the roots without holding m_lock.
std::vector<std::shared_ptr<CfBackend::Root>> CfBackend::roots() const
{
    std::lock_guard lock(m_lock);
    std::vector<std::shared_ptr<Root>> all;
    for (auto const& [folder, root] : m_roots)
        all.push_back(root);
    return all;
}

// Placeholders can be created only below a registered root, so there is no fallback to a plain
// open as in open_placeholder().
Result<CfBackend::PlaceholderFolder> CfBackend::open_placeholder_folder(std::filesystem::path const& parent) const
{
    auto resolved = resolve(parent);
    if (!resolved)
        return fail(hresult_error(hresult_fail));
    auto fd = TRY(open_beneath(resolved->root->tree_fd.get(), resolved->relative, O_PATH | O_DIRECTORY));
    return PlaceholderFolder { std::move(*resolved), std::move(fd) };
}

Result<void> CfBackend::create_each(std::span<CfPlaceholderCreateInfo> entries,
    std::function<Result<void>(CfPlaceholderCreateInfo& entry)> const& create_one)
{
    // A failure does not stop the loop: each entry gets its own result, and the call as a whole
    // reports the first error. If the second of three entries fails, the third is still tried.
    std::optional<CoreError> first_failure;
    for (auto& entry : entries) {
        entry.result = create_one(entry);
        if (!entry.result && !first_failure)
            first_failure = entry.result.error();
    }
    if (first_failure)
        return fail(*first_failure);
    return {};
}

// Walks the relative path one name at a time, from descriptor to descriptor. For "a/b" it makes
// and opens a in the root, then b in a. Folders that already exist are accepted, so the call can
// be repeated; after a failure the folders made so far remain.
Result<void> CfBackend::create_folders_below(Resolved const& resolved, MakeFolder const& make_folder)
{
    // A duplicate, because `current` is replaced at each step and the root's own descriptor must
    // stay open.
    UniqueFd current(::fcntl(resolved.root->tree_fd.get(), F_DUPFD_CLOEXEC, 0));
    std::filesystem::path shown = resolved.root->folder;
    std::string_view rest = resolved.relative;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!is_plain_name(name))
            return fail(hresult_error(hresult_fail));
        shown /= name;
        if (int error = make_folder(current.get(), name, shown); error != 0 && error != EEXIST)
            return fail(hresult_from_errno_error(error));
        // Checked on the tree: a link in the way is never followed.
        UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return fail(hresult_from_errno_error(errno));
        current = std::move(next);
    }
    return {};
}

Result<UniqueFd> CfBackend::open_entry(Resolved const& resolved)
{
    return open_beneath(resolved.root->tree_fd.get(), resolved.relative, O_PATH);
}

// Handles three cases: a new folder, a folder registered again, and an identity that moves here
// from another folder. The checks and the work on the file system come first and the map of roots
// changes last, so a failure leaves the registrations as they were.
Result<void> CfBackend::register_sync_root(std::filesystem::path const& folder, CfSyncRegistration const& registration)
{
    auto normal = TRY(normal_folder(folder));
    if (!is_valid_root_identity(registration.sync_root_identity))
        return fail(hresult_error(hresult_fail));
    // Held to the end, so that no connection can start or stop between the checks and the change.
    std::lock_guard connecting(m_connecting);
    std::shared_ptr<Root> existing = root_at(normal);
    std::shared_ptr<Root> same_identity;
    for (auto const& root : roots()) {
        if (root != existing && root->registration.sync_root_identity == registration.sync_root_identity)
            same_identity = root;
    }
    // A connected root may be registered again under the same identity, but may not change it
    // while the connection lasts.
    if (existing && existing->current_connection()
        && existing->registration.sync_root_identity != registration.sync_root_identity)
        return fail(hresult_error(hresult_fail));
    // One tree per identity: a drive whose folder moved takes its registration along, unless the
    // old folder is in use.
    if (same_identity && same_identity->current_connection())
        return fail(hresult_error(hresult_already_exists));

    std::error_code error;
    std::filesystem::create_directories(normal, error);
    if (error)
        return fail(hresult_from_errno_error(error.value()));
    auto tree = TRY(prepare_tree(normal, registration));

    std::lock_guard lock(m_lock);
    if (same_identity)
        m_roots.erase(same_identity->folder.native());
    // The existing Root is updated in place rather than replaced, so its locks, its watches and a
    // live connection carry on.
    if (existing) {
        existing->registration = registration;
        existing->tree_fd = std::move(tree);
        return {};
    }
    auto root = std::make_shared<Root>();
    root->folder = normal;
    root->registration = registration;
    root->tree_fd = std::move(tree);
    m_roots.emplace(normal.native(), std::move(root));
    return {};
}

// Enters a root whose tree is already open, without creating the folder or preparing the tree. A
// relative folder, or one that is already registered, is silently ignored, so an existing
// registration wins.
void CfBackend::adopt_root(std::filesystem::path const& folder, CfSyncRegistration registration, UniqueFd tree)
{
    auto normal = normal_folder(folder);
    if (!normal)
        return;
    std::lock_guard lock(m_lock);
    if (m_roots.contains(normal->native()))
        return;
    auto root = std::make_shared<Root>();
    root->folder = *normal;
    root->registration = std::move(registration);
    root->tree_fd = std::move(tree);
    m_roots.emplace(normal->native(), std::move(root));
}

// Disconnects, releases the tree and only then forgets the root; if one of the first two steps
// fails, the root stays registered and the call can be repeated.
Result<void> CfBackend::unregister_sync_root(std::filesystem::path const& folder)
{
    std::lock_guard connecting(m_connecting);
    auto root = root_at(folder);
    if (!root)
        return fail(hresult_error(hresult_file_not_found));
    // m_connecting is already held, hence the inner form that does not take it again.
    if (auto connection = root->current_connection())
        TRY(disconnect_sync_root_locked(connection->key));
    TRY(release_tree(*root));
    std::lock_guard lock(m_lock);
    m_roots.erase(root->folder.native());
    return {};
}

Result<CfConnectionKey> CfBackend::connect_sync_root(std::filesystem::path const& folder, CfCallbacks callbacks,
    std::string context)
{
    std::lock_guard connecting(m_connecting);
    auto root = root_at(folder);
    if (!root)
        return fail(hresult_error(hresult_file_not_found));
    // A root has at most one connection at a time.
    if (root->current_connection())
        return fail(hresult_error(hresult_already_exists));

    auto connection = std::make_shared<Connection>();
    {
        // Keys count upwards and are not reused; a connection that fails to start just leaves its
        // number unused.
        std::lock_guard lock(m_lock);
        connection->key = m_next_connection_key++;
    }
    connection->callbacks = std::move(callbacks);
    connection->context = std::move(context);
    connection->folder = root->folder;
    connection->changes = std::make_unique<PendingChanges>(m_timeouts.acknowledgement);
    // The connection owns its hydration, and the hydration owns these handlers. A strong reference
    // here would close a circle, and neither the connection nor the root would ever be freed.
    std::weak_ptr<Connection> weak_connection = connection;
    std::weak_ptr<Root> weak_root = root;
    Hydration::Events events;
    events.start_fetch = [this, weak_connection](Hydration::FetchStart start) { start_fetch(weak_connection, std::move(start)); };
    events.cancel_fetch = [this, weak_connection](Hydration::FetchCancel cancel) { cancel_fetch(weak_connection, std::move(cancel)); };
    events.became_local = [this, weak_root](FileKey key) {
        if (auto root = weak_root.lock())
            attributes_changed(*root, key);
    };
    connection->hydration = std::make_unique<Hydration>(root->locks, std::move(events), m_timeouts.fetch);

    // The connection is published only after it has started, so a failed start leaves the root
    // unconnected and a later attempt is not refused.
    TRY(start_connection(root, connection));
    {
        std::lock_guard lock(root->connection_lock);
        root->connection = connection;
    }
    std::lock_guard lock(m_lock);
    m_connections.emplace(connection->key, connection);
    return connection->key;
}

Result<void> CfBackend::disconnect_sync_root(CfConnectionKey connection_key)
{
    std::lock_guard connecting(m_connecting);
    return disconnect_sync_root_locked(connection_key);
}

// The caller must hold m_connecting. The key is taken out of m_connections first, so from then on
// execute() and a second disconnect with it fail with file not found.
Result<void> CfBackend::disconnect_sync_root_locked(CfConnectionKey connection_key)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(m_lock);
        auto it = m_connections.find(connection_key);
        if (it == m_connections.end())
            return fail(hresult_error(hresult_file_not_found));
        connection = it->second;
        m_connections.erase(it);
    }
    auto root = root_at(connection->folder);
    if (root) {
        std::lock_guard lock(root->connection_lock);
        // Clears the root's link only if it still points to this very connection.
        if (root->connection == connection)
            root->connection.reset();
    }
    // Readers and changes still waiting fail while the file system can still answer them.
    connection->hydration->close();
    connection->changes->close();
    if (root)
        stop_connection(*root, *connection);
    // Comes last and blocks until the provider's running callbacks have returned, so a disconnect
    // must not be called from one of them.
    connection->threads.close_and_wait();
    return {};
}

void CfBackend::disconnect_all()
{
    // The keys are copied first because each disconnect takes m_lock itself and erases from the
    // map. One that is already gone by its turn only gives an error, which is ignored.
    std::vector<CfConnectionKey> keys;
    {
        std::lock_guard lock(m_lock);
        for (auto const& [key, connection] : m_connections)
            keys.push_back(key);
    }
    for (auto key : keys)
        (void)disconnect_sync_root(key);
}

// The shared pointer keeps the connection's objects alive for the caller even if it is
// disconnected meanwhile; null for an unknown key.
std::shared_ptr<CfBackend::Connection> CfBackend::connection_by_key(CfConnectionKey key) const
{
    std::lock_guard lock(m_lock);
    auto it = m_connections.find(key);
    return it == m_connections.end() ? nullptr : it->second;
}

// Files outside every root share one set of locks, so changes to them are serialised as well.
FileLocks& CfBackend::locks_for(std::optional<Resolved> const& resolved)
{
    return resolved ? resolved->root->locks : m_rootless_locks;
}

// --- Callbacks -------------------------------------------------------------------------------

void CfBackend::start_fetch(std::weak_ptr<Connection> const& weak, Hydration::FetchStart start)
{
    // Null once the connection has been freed; then there is nothing left to serve.
    auto connection = weak.lock();
    if (!connection)
        return;
    if (!connection->callbacks.fetch_data) {
        // A provider that serves no content fails its readers at once.
        (void)connection->hydration->transfer(start.transfer_key, cf_status_unsuccessful, start.required.begin,
            start.required.length(), {});
        return;
    }
    CfCallbackInfo info = callback_info(*connection, start.path_fd.get(), start.path, start.process_id);
    // Both keys carry the same value for a fetch; execute() finds the transfer by transfer_key.
    info.transfer_key = start.transfer_key;
    info.request_key = start.transfer_key;
    CfFetchDataParameters parameters { start.required.begin, start.required.length() };
    // The thread gets its own copies of the handler and its arguments, since `start` and the local
    // values end with this call. The handler answers later through execute().
    connection->threads.run("cloudfs-fetch", [handler = connection->callbacks.fetch_data, info, parameters] {
        handler(info, parameters);
    });
}

// The cancel handler is optional, and without one there is nothing to answer, unlike a fetch,
// whose readers would go on waiting.
void CfBackend::cancel_fetch(std::weak_ptr<Connection> const& weak, Hydration::FetchCancel cancel)
{
    auto connection = weak.lock();
    if (!connection || !connection->callbacks.cancel_fetch_data)
        return;
    CfCallbackInfo info = callback_info(*connection, cancel.path_fd.get(), cancel.path, cancel.process_id);
    info.transfer_key = cancel.transfer_key;
    info.request_key = cancel.transfer_key;
    CfCancelFetchDataParameters parameters { cancel.range.begin, cancel.range.length() };
    connection->threads.run("cloudfs-cancel", [handler = connection->callbacks.cancel_fetch_data, info, parameters] {
        handler(info, parameters);
    });
}

// Calls the handler directly on the thread that dropped the content, not on a callback thread, so
// the operation returns only after the handler does. This process is named as the cause.
void CfBackend::notify_dehydrated(Connection& connection, int path_fd, std::filesystem::path const& path)
{
    if (connection.callbacks.notify_dehydrate_completion)
        connection.callbacks.notify_dehydrate_completion(callback_info(connection, path_fd, path, ::getpid()));
}

// --- Placeholders ----------------------------------------------------------------------------

Result<CfPlaceholderHandle> CfBackend::open_placeholder(std::filesystem::path const& path)
{
    // A path outside every root is opened directly; inside one it is opened beneath the root's
    // tree.
    auto resolved = resolve(path);
    UniqueFd fd;
    if (resolved) {
        fd = TRY(open_entry(*resolved));
    } else {
        fd = UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return fail(hresult_from_errno_error(errno));
    }
    auto status = TRY(stat_of(fd.get()));
    // With O_PATH and O_NOFOLLOW, opening a link succeeds and yields the link itself, so this
    // check is what refuses links, along with devices, sockets and pipes.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return fail(hresult_error(hresult_fail));
    return CfPlaceholderHandle(std::move(fd), path);
}

Result<std::optional<CfPlaceholderInfo>> CfBackend::placeholder_info(CfPlaceholderHandle const& handle)
{
    return placeholder_info_of(handle.fd());
}

Result<void> CfBackend::convert_to_placeholder(CfPlaceholderHandle const& handle, std::string_view identity, bool mark_in_sync)
{
    // The key is read from the open descriptor, so the lock belongs to the file that will be
    // changed, whatever its path leads to by now.
    auto key = TRY(file_key_of(handle.fd()));
    auto lock = locks_for(resolve(handle.path())).lock(key);
    return convert_on_disk(handle.fd(), identity, mark_in_sync);
}

// Changes the placeholder under its lock and sends the notices after releasing it, so a dehydrate
// handler may work on the same file without waiting for this call.
Result<void> CfBackend::update_placeholder(CfPlaceholderHandle const& handle, CfUpdate const& update)
{
    auto resolved = resolve(handle.path());
    auto connection = resolved ? resolved->root->current_connection() : nullptr;
    auto key = TRY(file_key_of(handle.fd()));
    bool dropped = false;
    bool resized = false;
    {
        auto lock = locks_for(resolved).lock(key);
        // Content cannot be dropped while someone has the file open for writing; without a
        // connection there is nobody to ask, and the check is skipped.
        if (update.dehydrate && connection && connection->hydration->open_for_writing(key))
            return fail(hresult_error(hresult_fail));
        // The old size has to be read before the update overwrites it. A 100-byte file updated to
        // 150 bytes counts as resized even when no content was dropped; a folder never does.
        auto before = TRY(stat_of(handle.fd()));
        dropped = TRY(update_on_disk(handle.fd(), update));
        resized = S_ISREG(before.st_mode) && update.metadata && update.metadata->size != before.st_size;
        // A fetch that began for the version shown before must not fill in the new one, even
        // when nothing of the old one was here.
        if (connection && (update.dehydrate || resized || update.identity))
            connection->hydration->content_replaced(key);
    }
    // Reported for any new metadata, even when the size stayed the same and nothing was dropped.
    if (resolved && (dropped || resized || update.metadata))
        content_changed(*resolved->root, key, handle.path());
    if (dropped && connection)
        notify_dehydrated(*connection, handle.fd(), handle.path());
    return {};
}

Result<void> CfBackend::revert_placeholder(CfPlaceholderHandle const& handle)
{
    auto key = TRY(file_key_of(handle.fd()));
    auto lock = locks_for(resolve(handle.path())).lock(key);
    return revert_on_disk(handle.fd());
}

// The lock spans the change on disk, so it cannot interleave with an update or dehydration of the
// same file.
Result<void> CfBackend::set_pin_state(CfPlaceholderHandle const& handle, CfPinState state)
{
    auto key = TRY(file_key_of(handle.fd()));
    auto lock = locks_for(resolve(handle.path())).lock(key);
    return set_pin_on_disk(handle.fd(), state);
}

// Blocks until the range is on disk or the fetch fails. It needs a connection, since the content
// comes from the provider.
Result<void> CfBackend::hydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length)
{
    auto resolved = resolve(handle.path());
    auto connection = resolved ? resolved->root->current_connection() : nullptr;
    if (!connection || offset < 0)
        return fail(hresult_error(hresult_fail));
    auto status = TRY(stat_of(handle.fd()));
    if (!S_ISREG(status.st_mode))
        return fail(hresult_error(hresult_fail));
    auto key = TRY(file_key_of(handle.fd()));
    // A negative length means up to the end of the file. With 1000 bytes, offset 200 gives
    // 200-1000; offset 1500 gives the empty range 1500-1500 instead of a reversed one.
    ByteRange range { offset, length < 0 ? std::max<int64_t>(status.st_size, offset) : offset + length };
    Hydration::Target target { key, handle.fd(), handle.path(), static_cast<uint32_t>(::getpid()) };
    // The wait reports through `done`; any outcome but 0 becomes the same general failure, without
    // the cause.
    int outcome = wait_outcome([&](std::function<void(int)> done) {
        connection->hydration->wait(target, range, std::move(done));
    });
    if (outcome != 0)
        return fail(hresult_error(hresult_fail));
    return {};
}

// Drops local content in the range. Unlike hydration this also works without a connection, which
// is needed only for the busy check and the notice.
Result<void> CfBackend::dehydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length)
{
    if (offset < 0)
        return fail(hresult_error(hresult_fail));
    auto resolved = resolve(handle.path());
    auto connection = resolved ? resolved->root->current_connection() : nullptr;
    auto key = TRY(file_key_of(handle.fd()));
    // No file size is needed here: a negative length reaches up to the largest offset.
    ByteRange range { offset, length < 0 ? INT64_MAX : offset + length };
    bool dropped = false;
    {
        auto lock = locks_for(resolved).lock(key);
        if (connection && connection->hydration->busy(key))
            return fail(hresult_error(hresult_fail));
        dropped = TRY(dehydrate_on_disk(handle.fd(), range, DehydrateChecks {}));
    }
    // Both notices wait until the lock is released, and are left out when nothing was dropped.
    if (dropped && resolved)
        content_changed(*resolved->root, key, handle.path());
    if (dropped && connection)
        notify_dehydrated(*connection, handle.fd(), handle.path());
    return {};
}

// The way back for the provider: data is matched to a waiting fetch by transfer_key, while the
// answer to a delete or rename is matched by request_key.
Result<void> CfBackend::execute(CfOperationInfo const& info, CfOperationParameters const& parameters)
{
    auto connection = connection_by_key(info.connection_key);
    if (!connection)
        return fail(hresult_error(hresult_file_not_found));
    switch (info.type) {
    case CfOperationType::TransferData:
        return as_hresult(connection->hydration->transfer(info.transfer_key, parameters.completion_status,
            parameters.offset, parameters.length, parameters.buffer));
    case CfOperationType::AckDelete:
    case CfOperationType::AckRename: {
        // The outcome is 0 or an errno value, which is translated to an HRESULT. An operation type
        // without a case falls through to the failure after the switch.
        int outcome = connection->changes->answer(info.request_key, info.type, parameters.completion_status);
        if (outcome != 0)
            return fail(hresult_from_errno_error(outcome));
        return {};
    }
    }
    return fail(hresult_error(hresult_fail));
}

// --- File operations -------------------------------------------------------------------------

Result<std::vector<CfDirectoryEntry>> CfBackend::list(std::filesystem::path const& folder)
{
    // Works on any folder: inside a root it is opened beneath the tree, elsewhere directly and
    // without following a link in the last name.
    auto resolved = resolve(folder);
    UniqueFd fd;
    if (resolved) {
        fd = TRY(open_beneath(resolved->root->tree_fd.get(), resolved->relative, O_PATH | O_DIRECTORY));
    } else {
        fd = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return fail(hresult_from_errno_error(errno));
    }
    return list_folder(fd.get());
}

Result<CfAttributes> CfBackend::attributes(std::filesystem::path const& path)
{
    auto resolved = resolve(path);
    if (resolved) {
        // An O_PATH descriptor identifies the file without opening its content for reading.
        auto fd = TRY(open_entry(*resolved));
        return attributes_of(fd.get());
    }
    UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return fail(hresult_from_errno_error(errno));
    return attributes_of(fd.get());
}

// Brings the whole file to disk before handing out a readable descriptor, so the caller may be
// blocked for as long as the fetch takes.
Result<UniqueFd> CfBackend::open_read(std::filesystem::path const& path)
{
    auto handle = TRY(open_placeholder(path));
    auto status = TRY(stat_of(handle.fd()));
    if (!S_ISREG(status.st_mode))
        return fail(hresult_error(hresult_fail));
    auto local = TRY(read_local_ranges(proc_fd_path(handle.fd())));
    // A file without a record of local ranges is opened as it is. One of 1000 bytes with only
    // 0-400 recorded is hydrated from 0 to its end; an empty file needs nothing, because an empty
    // range is covered by definition.
    if (local && !local->covers({ 0, status.st_size }))
        TRY(hydrate_placeholder(handle, 0, -1));
    // The handle was opened with O_PATH and cannot be read from, so the same file is opened again
    // for reading.
    return reopen(handle.fd(), O_RDONLY);
}

Result<CfWatch> CfBackend::watch(std::filesystem::path const& folder, CfWatchHandler handler)
{
    // The folder must be that of a root itself, not one below it.
    auto root = root_at(folder);
    if (!root)
        return fail(hresult_error(hresult_file_not_found));
    uint64_t id = root->reports.add(std::move(handler));
    // Held weakly, so a watch neither keeps an unregistered root alive nor fails when it ends
    // after the root.
    std::weak_ptr<Root> weak = root;
    return CfWatch([weak, id] {
        if (auto root = weak.lock())
            root->reports.remove(id);
    });
}

}
