/*
 * Runs the cloud-files backend directly on an ordinary folder, with no mount in between. The
 * provider-side calls are logged and can be made to fail on demand, then mostly go on to
 * CfBackend; the user_ methods act as another process would, waiting for hydration and reporting
 * changes to the root, and are not logged. Both sides find their files through resolve or place
 * and work on descriptors below the root's tree. The log and the injected faults share
 * m_faults_lock, which is never held while the real work runs.
 */
#include "desktop/platform/cloudfiles/sim_cloud_files.h"

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/platform/cloudfiles/entry_changes.h"
#include "desktop/platform/cloudfiles/placeholder_files.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"

namespace drive {

SimCloudFiles::SimCloudFiles(Timeouts timeouts)
    : CfBackend(timeouts)
{
}

SimCloudFiles::~SimCloudFiles()
{
    // Done here because this class's members are already destroyed by the time the base destructor
    // runs.
    disconnect_all();
}

// Logs the call, then either returns the injected error without running `body` or runs it and
// marks the record when it fails. Records therefore stand in the order in which calls began, and a
// call still in progress shows as not failed.
template<typename Body>
auto SimCloudFiles::recorded(Call call, std::filesystem::path const& path, Body&& body) -> decltype(body())
{
    size_t index;
    std::optional<HResult> injected;
    {
        // The lock covers only the bookkeeping. It must be free again before the body runs and
        // before mark_failed, which takes it itself.
        std::lock_guard lock(m_faults_lock);
        index = m_records.size();
        m_records.push_back(Record { call, path });
        auto it = m_failing.find(call);
        if (it != m_failing.end())
            injected = it->second;
    }
    if (injected) {
        mark_failed(index);
        return fail(hresult_error(*injected));
    }
    auto result = body();
    if (!result)
        mark_failed(index);
    return result;
}

void SimCloudFiles::mark_failed(size_t index)
{
    std::lock_guard lock(m_faults_lock);
    // clear_records may have emptied the list while the call was running, so the index can lie
    // past its end.
    if (index < m_records.size())
        m_records[index].failed = true;
}

bool SimCloudFiles::available() const
{
    std::lock_guard lock(m_faults_lock);
    return m_available;
}

// --- Recorded calls --------------------------------------------------------------------------

Result<void> SimCloudFiles::register_sync_root(std::filesystem::path const& folder, CfSyncRegistration const& registration)
{
    return recorded(Call::RegisterSyncRoot, folder, [&] { return CfBackend::register_sync_root(folder, registration); });
}

Result<void> SimCloudFiles::unregister_sync_root(std::filesystem::path const& folder)
{
    return recorded(Call::UnregisterSyncRoot, folder, [&] { return CfBackend::unregister_sync_root(folder); });
}

Result<CfConnectionKey> SimCloudFiles::connect_sync_root(std::filesystem::path const& folder, CfCallbacks callbacks,
    std::string context)
{
    return recorded(Call::ConnectSyncRoot, folder,
        [&] { return CfBackend::connect_sync_root(folder, std::move(callbacks), std::move(context)); });
}

Result<void> SimCloudFiles::disconnect_sync_root(CfConnectionKey connection_key)
{
    // Only the key is known here, so the record has an empty path.
    return recorded(Call::DisconnectSyncRoot, {}, [&] { return CfBackend::disconnect_sync_root(connection_key); });
}

Result<void> SimCloudFiles::create_placeholders(std::filesystem::path const& parent, std::span<CfPlaceholderCreateInfo> entries)
{
    return recorded(Call::CreatePlaceholders, parent, [&]() -> Result<void> {
        // The folder is opened once and every entry is created relative to that descriptor, so the
        // parent's path is not resolved again for each one.
        auto folder = TRY(open_placeholder_folder(parent));
        return create_each(entries, [&](CfPlaceholderCreateInfo& entry) { return create_placeholder_at(folder.fd.get(), entry); });
    });
}

Result<CfPlaceholderHandle> SimCloudFiles::open_placeholder(std::filesystem::path const& path)
{
    return recorded(Call::OpenPlaceholder, path, [&] { return CfBackend::open_placeholder(path); });
}

Result<std::optional<CfPlaceholderInfo>> SimCloudFiles::placeholder_info(CfPlaceholderHandle const& handle)
{
    return recorded(Call::PlaceholderInfo, handle.path(), [&] { return CfBackend::placeholder_info(handle); });
}

Result<void> SimCloudFiles::convert_to_placeholder(CfPlaceholderHandle const& handle, std::string_view identity, bool mark_in_sync)
{
    return recorded(Call::ConvertToPlaceholder, handle.path(),
        [&] { return CfBackend::convert_to_placeholder(handle, identity, mark_in_sync); });
}

Result<void> SimCloudFiles::update_placeholder(CfPlaceholderHandle const& handle, CfUpdate const& update)
{
    return recorded(Call::UpdatePlaceholder, handle.path(), [&] { return CfBackend::update_placeholder(handle, update); });
}

Result<void> SimCloudFiles::revert_placeholder(CfPlaceholderHandle const& handle)
{
    return recorded(Call::RevertPlaceholder, handle.path(), [&] { return CfBackend::revert_placeholder(handle); });
}

Result<void> SimCloudFiles::set_pin_state(CfPlaceholderHandle const& handle, CfPinState state)
{
    return recorded(Call::SetPinState, handle.path(), [&] { return CfBackend::set_pin_state(handle, state); });
}

Result<void> SimCloudFiles::hydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length)
{
    return recorded(Call::HydratePlaceholder, handle.path(),
        [&] { return CfBackend::hydrate_placeholder(handle, offset, length); });
}

Result<void> SimCloudFiles::dehydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length)
{
    return recorded(Call::DehydratePlaceholder, handle.path(),
        [&] { return CfBackend::dehydrate_placeholder(handle, offset, length); });
}

Result<void> SimCloudFiles::execute(CfOperationInfo const& info, CfOperationParameters const& parameters)
{
    // Does by hand what `recorded` does, because the record also carries the operation's type,
    // status and range, and the piece count must change under the same lock.
    size_t index;
    std::optional<HResult> injected;
    {
        std::lock_guard lock(m_faults_lock);
        index = m_records.size();
        m_records.push_back(Record { Call::Execute, {}, info.type, parameters.completion_status, parameters.offset,
            parameters.length, false });
        auto it = m_failing.find(Call::Execute);
        if (it != m_failing.end())
            injected = it->second;
        // Counts down on successful TransferData pieces alone; the decrement stands last in the
        // condition so that nothing else uses up a count. With n = 3 the first two pieces take it
        // to 2 and 1 and pass, and the third reaches 0 and is refused. A piece already failing
        // through fail_calls is not counted.
        if (!injected && info.type == CfOperationType::TransferData && parameters.completion_status == cf_status_success
            && m_refused_piece && --*m_refused_piece == 0) {
            injected = m_refused_piece_result;
            // The refusal happens once; later pieces go through again.
            m_refused_piece.reset();
        }
    }
    if (injected) {
        mark_failed(index);
        return fail(hresult_error(*injected));
    }
    auto result = CfBackend::execute(info, parameters);
    if (!result)
        mark_failed(index);
    return result;
}

Result<std::vector<CfDirectoryEntry>> SimCloudFiles::list(std::filesystem::path const& folder)
{
    return recorded(Call::List, folder, [&] { return CfBackend::list(folder); });
}

Result<CfAttributes> SimCloudFiles::attributes(std::filesystem::path const& path)
{
    return recorded(Call::Attributes, path, [&] { return CfBackend::attributes(path); });
}

// Splits a path into its root, an open descriptor of the parent folder and the last name, so that
// the change itself is made relative to a folder that cannot be swapped underneath it.
Result<SimCloudFiles::Placed> SimCloudFiles::place(std::filesystem::path const& path)
{
    auto resolved = resolve(path);
    // The root itself has no parent inside the tree, so it cannot be removed, renamed or written
    // through here.
    if (!resolved || resolved->relative.empty())
        return fail(hresult_error(hresult_fail));
    auto [parent, name] = TRY(open_parent_beneath(resolved->root->tree_fd.get(), resolved->relative));
    return Placed { std::move(*resolved), std::move(parent), std::move(name) };
}

Result<void> SimCloudFiles::remove(std::filesystem::path const& path)
{
    return recorded(Call::Remove, path, [&]() -> Result<void> {
        auto placed = TRY(place(path));
        // wait_outcome turns the callback form of delete_entry into a plain result: 0 for success,
        // otherwise an errno value. The parent descriptor is handed over, so `placed.parent` is
        // empty afterwards.
        int outcome = wait_outcome([&](ChangeDone done) {
            delete_entry(placed.resolved.root->current_connection(), std::move(placed.parent),
                placed.name, path, static_cast<uint32_t>(::getpid()), std::move(done));
        });
        if (outcome != 0)
            return fail(hresult_from_errno_error(outcome));
        return {};
    });
}

Result<void> SimCloudFiles::move(std::filesystem::path const& from, std::filesystem::path const& to)
{
    return recorded(Call::Move, from, [&]() -> Result<void> {
        auto source = TRY(place(from));
        auto target = TRY(place(to));
        // Compares the roots themselves: a move between two sync roots is refused even when both
        // lie on one disk.
        if (source.resolved.root != target.resolved.root)
            return fail(hresult_error(hresult_fail));
        // RENAME_NOREPLACE makes an existing target an error here, whereas user_rename passes no
        // flags. Neither this nor remove reports the paths itself, as the user_ versions do.
        int outcome = wait_outcome([&](ChangeDone done) {
            rename_entry(source.resolved.root->current_connection(), std::move(source.parent),
                source.name, std::move(target.parent), target.name, from, to, static_cast<uint32_t>(::getpid()),
                RENAME_NOREPLACE, std::move(done));
        });
        if (outcome != 0)
            return fail(hresult_from_errno_error(outcome));
        return {};
    });
}

Result<void> SimCloudFiles::create_folders(std::filesystem::path const& path)
{
    return recorded(Call::CreateFolders, path, [&]() -> Result<void> {
        auto resolved = resolve(path);
        if (!resolved)
            return fail(hresult_error(hresult_fail));
        // The callback answers with 0 or an errno value, not a Result; the umask still applies to
        // the 0755.
        return create_folders_below(*resolved, [](int parent_fd, std::string const& name, std::filesystem::path const&) {
            return ::mkdirat(parent_fd, name.c_str(), 0755) == 0 ? 0 : errno;
        });
    });
}

Result<UniqueFd> SimCloudFiles::open_read(std::filesystem::path const& path)
{
    return recorded(Call::OpenRead, path, [&] { return CfBackend::open_read(path); });
}

Result<CfWatch> SimCloudFiles::watch(std::filesystem::path const& folder, CfWatchHandler handler)
{
    return recorded(Call::Watch, folder, [&] { return CfBackend::watch(folder, std::move(handler)); });
}

// --- Another process -------------------------------------------------------------------------

Result<std::string> SimCloudFiles::user_read(std::filesystem::path const& path, int64_t offset, int64_t length,
    uint32_t pid, std::optional<std::chrono::milliseconds> give_up)
{
    auto resolved = resolve(path);
    if (!resolved || offset < 0 || length < 0)
        return fail(hresult_error(hresult_fail));
    auto entry = TRY(open_entry(*resolved));
    auto status = TRY(stat_of(entry.get()));
    if (!S_ISREG(status.st_mode))
        return fail(hresult_error(hresult_fail));
    // The range ends at the end of the file: for 1000 bytes, offset 900 and length 300 give [900,
    // 1000).
    ByteRange range { offset, std::min<int64_t>(status.st_size, offset + length) };
    auto local = TRY(read_local_ranges(proc_fd_path(entry.get())));
    // Waits for hydration only when part of the wanted range is missing; a file without the ranges
    // attribute skips this altogether.
    if (local && !range.empty() && !local->covers(range)) {
        auto connection = resolved->root->current_connection();
        // With no provider connected nobody could deliver the missing bytes, so the read fails
        // instead of returning the hole's zeros.
        if (!connection)
            return fail(hresult_error(hresult_fail));
        auto key = TRY(file_key_of(entry.get()));
        // Shared because std::promise cannot be copied, which a copyable callback needs. The
        // callback has to run exactly once: get() below would block without it, and a second
        // set_value would throw.
        auto promise = std::make_shared<std::promise<int>>();
        auto future = promise->get_future();
        uint64_t id = connection->hydration->wait(Hydration::Target { key, entry.get(), path, pid }, range,
            [promise](int error) { promise->set_value(error); });
        // Giving up asks for an interrupt but does not return by itself; get() below still waits
        // for the callback to deliver its answer.
        if (give_up && future.wait_for(*give_up) != std::future_status::ready)
            connection->hydration->interrupt(id);
        if (future.get() != 0)
            return fail(hresult_error(hresult_fail));
    }
    auto file = TRY(reopen(entry.get(), O_RDONLY));
    // An offset past the end makes the length negative: offset 1200 in a 1000-byte file gives
    // -200, which becomes an empty read.
    std::string bytes(static_cast<size_t>(std::max<int64_t>(range.length(), 0)), '\0');
    size_t done = 0;
    // pread may return less than asked, so the loop continues from what has arrived. The string is
    // cut to that amount afterwards, as the file can have shrunk since its size was taken.
    while (done < bytes.size()) {
        ssize_t count = ::pread(file.get(), bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += static_cast<size_t>(count);
    }
    bytes.resize(done);
    return bytes;
}

Result<void> SimCloudFiles::user_delete(std::filesystem::path const& path, uint32_t pid)
{
    auto placed = TRY(place(path));
    // Takes the same path as remove, but under the caller's pid, so the request appears to come
    // from that process.
    int outcome = wait_outcome([&](ChangeDone done) {
        delete_entry(placed.resolved.root->current_connection(), std::move(placed.parent),
            placed.name, path, pid, std::move(done));
    });
    if (outcome != 0)
        return fail(hresult_from_errno_error(outcome));
    // Reported only after the deletion went through; a refused one leaves no change to tell of.
    placed.resolved.root->reports.report(path);
    return {};
}

Result<void> SimCloudFiles::user_rename(std::filesystem::path const& from, std::filesystem::path const& to, uint32_t pid)
{
    auto source = TRY(place(from));
    auto target = TRY(place(to));
    if (source.resolved.root != target.resolved.root)
        return fail(hresult_error(hresult_fail));
    // No flags are passed, so unlike move this does not ask for an existing target to be kept.
    int outcome = wait_outcome([&](ChangeDone done) {
        rename_entry(source.resolved.root->current_connection(), std::move(source.parent),
            source.name, std::move(target.parent), target.name, from, to, pid, 0, std::move(done));
    });
    if (outcome != 0)
        return fail(hresult_from_errno_error(outcome));
    // A rename changes two places, the name that vanished and the one that appeared, so both are
    // reported.
    source.resolved.root->reports.report(from);
    source.resolved.root->reports.report(to);
    return {};
}

// Replaces the whole content, creating the file if needed, in the way an editor saving over it
// would.
Result<void> SimCloudFiles::user_write(std::filesystem::path const& path, std::string_view bytes)
{
    auto placed = TRY(place(path));
    auto& root = *placed.resolved.root;
    // A link opens as the link itself and is then refused by the S_ISREG check below, so nothing
    // is written through it.
    UniqueFd entry(::openat(placed.parent.get(), placed.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
        if (errno != ENOENT)
            return fail(hresult_from_errno_error(errno));
        auto parent = TRY(reopen(placed.parent.get(), O_RDONLY | O_DIRECTORY));
        // O_EXCL makes the call fail if the name has appeared since the lookup above, instead of
        // writing into a file someone else just made.
        UniqueFd created(::openat(parent.get(), placed.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!created.valid())
            return fail(hresult_from_errno_error(errno));
        entry = UniqueFd(::openat(parent.get(), placed.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid())
            return fail(hresult_from_errno_error(errno));
    }
    auto status = TRY(stat_of(entry.get()));
    if (!S_ISREG(status.st_mode))
        return fail(hresult_error(hresult_fail));
    auto key = TRY(file_key_of(entry.get()));
    {
        // Held from the cut to the last byte, so that others who take this lock never see new
        // bytes beside old ranges.
        auto lock = root.locks.lock(key);
        auto file = TRY(reopen(entry.get(), O_WRONLY));
        // Cut first: an empty file has all its content, so no claim outlives the old bytes.
        if (::ftruncate(file.get(), 0) != 0)
            return fail(hresult_from_errno_error(errno));
        // Passing no ranges removes the attribute. If the old ranges stayed, new content beyond
        // them would count as missing.
        TRY(write_local_ranges(proc_fd_path(entry.get()), std::nullopt, 0));
        TRY(mark_written(entry.get()));
        size_t written = 0;
        while (written < bytes.size()) {
            // A write can be short, so the loop advances by what was accepted.
            ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return fail(hresult_from_errno_error(errno));
            written += static_cast<size_t>(count);
        }
        // Without a connection there is no hydration to inform about the new content.
        if (auto connection = root.current_connection())
            connection->hydration->content_replaced(key);
    }
    // The lock's scope has ended, so the report is made without holding it.
    root.reports.report(path);
    return {};
}

Result<void> SimCloudFiles::user_create_folder(std::filesystem::path const& path)
{
    auto placed = TRY(place(path));
    auto parent = TRY(reopen(placed.parent.get(), O_RDONLY | O_DIRECTORY));
    // Fails with EEXIST for a name already taken, and then nothing is reported.
    if (::mkdirat(parent.get(), placed.name.c_str(), 0755) != 0)
        return fail(hresult_from_errno_error(errno));
    placed.resolved.root->reports.report(path);
    return {};
}

Result<void> SimCloudFiles::user_pin(std::filesystem::path const& path, CfPinState pin)
{
    // Uses resolve, not place, so the root folder itself can be pinned too.
    auto resolved = resolve(path);
    if (!resolved)
        return fail(hresult_error(hresult_fail));
    auto entry = TRY(open_entry(*resolved));
    TRY(set_pin_on_disk(entry.get(), pin));
    resolved->root->reports.report(path);
    return {};
}

void SimCloudFiles::report(std::vector<std::filesystem::path> const& paths)
{
    for (auto const& path : paths) {
        // Paths outside every registered root are skipped without an error.
        if (auto resolved = resolve(path))
            resolved->root->reports.report(path);
    }
}

// --- Faults and records ----------------------------------------------------------------------

void SimCloudFiles::set_available(bool available)
{
    std::lock_guard lock(m_faults_lock);
    m_available = available;
}

void SimCloudFiles::refuse_transfer_piece(int n, HResult result)
{
    std::lock_guard lock(m_faults_lock);
    // `n` counts from 1 and starts with the next successful piece; a second call replaces a
    // countdown still running.
    m_refused_piece = n;
    m_refused_piece_result = result;
}

void SimCloudFiles::fail_calls(Call call, HResult result)
{
    std::lock_guard lock(m_faults_lock);
    // Holds for every later call of this kind until clear_faults; setting it again replaces the
    // result.
    m_failing[call] = result;
}

void SimCloudFiles::clear_faults()
{
    std::lock_guard lock(m_faults_lock);
    // Availability and the records are left as they are; set_available and clear_records deal with
    // those.
    m_failing.clear();
    m_refused_piece.reset();
}

std::vector<SimCloudFiles::Record> SimCloudFiles::records() const
{
    // Returns a copy, so the caller can go through it while other threads add records.
    std::lock_guard lock(m_faults_lock);
    return m_records;
}

std::vector<SimCloudFiles::Record> SimCloudFiles::records(Call call) const
{
    std::lock_guard lock(m_faults_lock);
    std::vector<Record> matching;
    for (auto const& record : m_records) {
        if (record.call == call)
            matching.push_back(record);
    }
    return matching;
}

void SimCloudFiles::clear_records()
{
    std::lock_guard lock(m_faults_lock);
    m_records.clear();
}

// --- Backend hooks ---------------------------------------------------------------------------

Result<UniqueFd> SimCloudFiles::prepare_tree(std::filesystem::path const& folder, CfSyncRegistration const&)
{
    // The folder itself serves as the tree. O_NOFOLLOW together with O_DIRECTORY refuses a path
    // whose last component is a link.
    UniqueFd tree(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree.valid())
        return fail(hresult_from_errno_error(errno));
    return tree;
}

// Turns the tree back into plain files and folders when the root goes away. Entries that cannot be
// opened or read are passed over, so one bad entry does not stop the rest.
Result<void> SimCloudFiles::release_tree(Root& root)
{
    // Files with all their content stay as plain files; the others have nothing to keep.
    std::vector<UniqueFd> pending;
    // Works on a duplicate, since the walk closes its descriptors while tree_fd still belongs to
    // the root.
    pending.push_back(UniqueFd(::fcntl(root.tree_fd.get(), F_DUPFD_CLOEXEC, 0)));
    std::vector<UniqueFd> folders;
    // An explicit stack replaces recursion, so deep trees do not use up the call stack.
    while (!pending.empty()) {
        UniqueFd folder = std::move(pending.back());
        pending.pop_back();
        auto entries = list_folder(folder.get());
        if (entries) {
            for (auto const& item : *entries) {
                // Links are opened as themselves and match neither check below, so the walk does
                // not leave the tree through them.
                UniqueFd entry(::openat(folder.get(), item.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (!entry.valid())
                    continue;
                auto status = stat_of(entry.get());
                if (!status)
                    continue;
                if (S_ISDIR(status->st_mode)) {
                    pending.push_back(std::move(entry));
                    continue;
                }
                if (!S_ISREG(status->st_mode))
                    continue;
                auto state = read_placeholder_state(proc_fd_path(entry.get()));
                // Files that never were placeholders are the user's own and stay untouched.
                if (!state || !state->placeholder())
                    continue;
                // A file with even one missing range is deleted: without a provider its holes
                // would read as zeros and pass for real content.
                if (state->content_local(status->st_size)) {
                    (void)clear_placeholder_state(proc_fd_path(entry.get()));
                } else if (auto parent = reopen(folder.get(), O_RDONLY | O_DIRECTORY)) {
                    ::unlinkat(parent->get(), item.name.c_str(), 0);
                }
            }
        }
        folders.push_back(std::move(folder));
    }
    // Includes the root folder, which went through the same stack, and folders that could not be
    // listed.
    for (auto const& folder : folders)
        (void)clear_placeholder_state(proc_fd_path(folder.get()));
    return {};
}

Result<void> SimCloudFiles::start_connection(std::shared_ptr<Root> const&, std::shared_ptr<Connection> const&)
{
    // There is no mount to start: other processes are played by the user_ methods, which find the
    // connection through the root.
    return {};
}

// With no mount there is no session to end, and no kernel cache to refresh in the two hooks below.
void SimCloudFiles::stop_connection(Root&, Connection&) { }
void SimCloudFiles::content_changed(Root&, FileKey, std::filesystem::path const&) { }
void SimCloudFiles::attributes_changed(Root&, FileKey) { }

}
