/*
 * Serves each connected drive folder as a FUSE file system over a backing tree in the data folder.
 * Registering makes the tree and stores the registration on it, where the constructor of a later
 * run finds it again; connecting moves stray entries into the tree, mounts over the folder and
 * records the mount in m_mounts under its connection key. Name changes first ask mounted(): with a
 * mount they are ordinary system calls on the visible path, made while an OwnRequests object
 * lives, and without one they work on the backing tree directly. Unregistering moves the local
 * content back out and removes the tree.
 */
#include "desktop/platform/cloudfiles/fuse_cloud_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/util/json.h"
#include "desktop/platform/cloudfiles/entry_changes.h"
#include "desktop/platform/cloudfiles/folder_moves.h"
#include "desktop/platform/cloudfiles/fuse_file_system.h"
#include "desktop/platform/cloudfiles/placeholder_files.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"
#include "desktop/platform/data_folder.h"

namespace drive {

namespace {

// The registration, kept on the backing tree's folder.
constexpr char registration_attribute[] = "user.tarvik.sync_root";

// The identity is not part of the record: it is the name of the tree's folder, and
// load_registrations hands that name back to read_registration. The three field names must match
// the ones read there.
std::string registration_text(std::filesystem::path const& folder, CfSyncRegistration const& registration)
{
    OrderedJson record;
    record["folder"] = folder.native();
    record["provider"] = registration.provider_name;
    record["version"] = registration.provider_version;
    return write_json(record);
}

// Rebuilds what registration_text wrote. A missing attribute, text that does not parse or a
// missing field gives nullopt, and load_registrations then passes over the folder instead of
// failing.
std::optional<std::pair<std::filesystem::path, CfSyncRegistration>> read_registration(int tree_fd, std::string identity)
{
    char value[8192];
    // The attribute is reached through a /proc path because the tree is opened with O_PATH, and
    // fgetxattr refuses such a descriptor. A value larger than the buffer makes the call fail with
    // ERANGE, which counts as no registration.
    ssize_t size = ::getxattr(proc_fd_path(tree_fd).c_str(), registration_attribute, value, sizeof value);
    if (size <= 0)
        return std::nullopt;
    auto json = parse_json(std::string_view(value, static_cast<size_t>(size)));
    if (!json)
        return std::nullopt;
    auto fields = JsonFields::of(*json, "registration");
    if (!fields)
        return std::nullopt;
    auto folder = fields->string("folder");
    auto provider = fields->string("provider");
    auto version = fields->string("version");
    // A relative folder would depend on the working directory of whichever process reads the
    // record.
    if (!folder || !provider || !version || !std::filesystem::path(*folder).is_absolute())
        return std::nullopt;
    return std::pair { std::filesystem::path(*folder), CfSyncRegistration { *provider, *version, std::move(identity) } };
}

// O_NOFOLLOW with O_DIRECTORY refuses a link in the last component of the path; links further up
// are still followed. O_PATH gives a handle for *at calls and /proc paths without opening the
// folder for reading.
Result<UniqueFd> open_folder(std::filesystem::path const& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return fail(hresult_from_errno_error(errno));
    return fd;
}

// Whether `name` in the folder `folder_fd` is already the placeholder `info` asks for: one that a
// look-up of another process had made from the provider's answer.
bool is_same_placeholder(int folder_fd, CfPlaceholderCreateInfo const& info)
{
    // O_PATH with O_NOFOLLOW opens a link itself and not its target, so the kind check below turns
    // links away.
    UniqueFd entry(::openat(folder_fd, info.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid())
        return false;
    struct stat status {};
    if (::fstat(entry.get(), &status) != 0 || (info.metadata.directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)))
        return false;
    auto state = read_placeholder_state(proc_fd_path(entry.get()));
    // The identity alone decides; size and times are not compared.
    return state && state->identity == info.identity;
}

// Whether something is mounted on `folder` (its device differs from its parent's).
bool is_mount_point(std::filesystem::path const& folder)
{
    struct stat status {};
    struct stat parent {};
    // lstat looks at a link itself. If either look fails, the folder counts as not mounted.
    if (::lstat(folder.c_str(), &status) != 0 || ::lstat(folder.parent_path().c_str(), &parent) != 0)
        return false;
    return status.st_dev != parent.st_dev;
}

}

// The base class is initialised first, so it reads options.timeouts before m_options takes the
// options by move. Registrations are loaded in the body because that needs m_options.data_folder.
FuseCloudFiles::FuseCloudFiles(Options options)
    : CfBackend(options.timeouts)
    , m_options(std::move(options))
{
    load_registrations();
}

// Disconnecting belongs here and not in the base destructor: by then m_mounts would be destroyed,
// and a virtual call such as stop_connection would no longer reach this class.
FuseCloudFiles::~FuseCloudFiles()
{
    disconnect_all();
}

// Opening the device for reading and writing also tests this process's rights to it, which a check
// for existence would miss.
bool FuseCloudFiles::available() const
{
    UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    return device.valid();
}

// Only builds the path. The identity becomes the name of a folder directly below "stream-files",
// and load_registrations reads it back from there, so it has to be a single path component.
std::filesystem::path FuseCloudFiles::backing_folder(std::string const& identity) const
{
    return m_options.data_folder / "stream-files" / identity;
}

// Takes each folder below "stream-files" that carries a readable registration as a root. Nothing
// is reported on failure: on a first run the folder does not exist yet, and one bad tree must not
// keep the others from loading.
void FuseCloudFiles::load_registrations()
{
    auto trees = open_folder(m_options.data_folder / "stream-files");
    if (!trees)
        return;
    auto entries = list_folder(trees->get());
    if (!entries)
        return;
    for (auto const& entry : *entries) {
        if (entry.kind != CfEntryKind::Folder)
            continue;
        // Opened relative to the listed folder and without following links, so an entry replaced
        // by a link since the listing is skipped.
        UniqueFd tree(::openat(trees->get(), entry.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!tree.valid())
            continue;
        // The registration is read while `tree` still owns its descriptor; adopt_root then
        // receives the descriptor itself.
        if (auto registration = read_registration(tree.get(), entry.name))
            adopt_root(registration->first, std::move(registration->second), std::move(tree));
    }
}

// Returns null for a root without a connection and also for one whose mount is not recorded yet or
// no longer. The caller shares ownership, so the object stays alive even if stop_connection takes
// it out of the map meanwhile.
std::shared_ptr<FuseFileSystem> FuseCloudFiles::mounted(Root& root)
{
    auto connection = root.current_connection();
    if (!connection)
        return nullptr;
    std::lock_guard lock(m_mounts_lock);
    auto it = m_mounts.find(connection->key);
    return it == m_mounts.end() ? nullptr : it->second;
}

// --- Backend hooks ---------------------------------------------------------------------------

Result<UniqueFd> FuseCloudFiles::prepare_tree(std::filesystem::path const& folder, CfSyncRegistration const& registration)
{
    auto trees = m_options.data_folder / "stream-files";
    auto prepared = ensure_private_folder(trees);
    if (!prepared)
        return fail(as_hresult_error(prepared.error()));
    auto tree_path = backing_folder(registration.sync_root_identity);
    // A tree that is already there is used again with its entries. Mode 0700 leaves it to this
    // user alone.
    if (::mkdir(tree_path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(hresult_from_errno_error(errno));
    auto tree = TRY(open_folder(tree_path));
    std::string record = registration_text(folder, registration);
    // Flag 0 creates the attribute or replaces it, so registering the same identity again stores
    // the new folder and version.
    if (::setxattr(proc_fd_path(tree.get()).c_str(), registration_attribute, record.data(), record.size(), 0) != 0)
        return fail(hresult_from_errno_error(errno));
    return tree;
}

// Undoes prepare_tree in an order that keeps the user's files reachable: a dead mount is cleared,
// the folder made sure of, the content moved out, and only then are the registration and the tree
// removed. If the move fails, TRY returns with the registration still in place.
Result<void> FuseCloudFiles::release_tree(Root& root)
{
    TRY(FuseSession::clear_stale_mount(root.folder));
    std::error_code error;
    // The error is not looked at here; if the folder is still missing, open_folder below reports
    // it.
    std::filesystem::create_directories(root.folder, error);
    auto folder = TRY(open_folder(root.folder));
    // With something still mounted, the entries would be moved into that file system and not into
    // the folder beneath it.
    if (is_mount_point(root.folder))
        return fail(hresult_error(hresult_fail));
    // Content the user has here goes back to the folder as plain files; the rest is the service's.
    TRY(move_entries(root.tree_fd.get(), folder.get(), EntryMoveMode::OutOfTree));
    auto tree_path = backing_folder(root.registration.sync_root_identity);
    ::removexattr(proc_fd_path(root.tree_fd.get()).c_str(), registration_attribute);
    // rmdir removes only an empty folder, so an entry still in the tree makes this fail instead of
    // being deleted with it.
    if (::rmdir(tree_path.c_str()) != 0)
        return fail(hresult_from_errno_error(errno));
    return {};
}

// The order matters. A mount left by a dead process is cleared first, because calls on such a
// folder fail; the entries are moved before mounting, because afterwards the path leads to the
// FUSE root and no longer to what lies beneath it.
Result<void> FuseCloudFiles::start_connection(std::shared_ptr<Root> const& root, std::shared_ptr<Connection> const& connection)
{
    TRY(FuseSession::clear_stale_mount(root->folder));
    std::error_code error;
    // An existing folder is no error for create_directories, so `error` is set only when the
    // folder could not be made.
    std::filesystem::create_directories(root->folder, error);
    if (error)
        return fail(hresult_from_errno_error(error.value()));
    auto folder = TRY(open_folder(root->folder));
    // Something else is mounted there: not ours to hide.
    if (is_mount_point(root->folder))
        return fail(hresult_error(hresult_fail));
    // What was put into the folder while it was not mounted would vanish under the mount.
    (void)move_entries(folder.get(), root->tree_fd.get(), EntryMoveMode::IntoTree);

    auto file_system = std::make_shared<FuseFileSystem>(root, connection);
    TRY(file_system->mount(m_options.threads));
    // Only a file system that did mount is recorded, and the lock is not held while mounting.
    // Until this entry is made, mounted() answers null for the connection.
    std::lock_guard lock(m_mounts_lock);
    m_mounts[connection->key] = std::move(file_system);
    return {};
}

// Takes the file system out of the map under the lock and stops it after releasing the lock.
// m_mounts_lock is not recursive, so a call to mounted() from this thread during stop() would
// otherwise deadlock. A second stop for the same key finds no entry and returns.
void FuseCloudFiles::stop_connection(Root&, Connection& connection)
{
    std::shared_ptr<FuseFileSystem> file_system;
    {
        std::lock_guard lock(m_mounts_lock);
        auto it = m_mounts.find(connection.key);
        if (it == m_mounts.end())
            return;
        file_system = std::move(it->second);
        m_mounts.erase(it);
    }
    file_system->stop();
}

// Drops the kernel's cached content first, then makes watchers notice. The second half is best
// effort: if the path cannot be resolved, opened or examined, the method returns without an error,
// as the cache is already dealt with.
void FuseCloudFiles::content_changed(Root& root, FileKey key, std::filesystem::path const& path)
{
    auto file_system = mounted(root);
    if (!file_system)
        return;
    file_system->invalidate_content(key);
    // Setting the times the file already has through the mount lets watchers of the folder
    // (inotify) see the change; only when the path still names that file.
    auto resolved = resolve(path);
    if (!resolved)
        return;
    auto entry = open_entry(*resolved);
    if (!entry)
        return;
    auto status = stat_of(entry->get());
    // Device and inode number must both match the key. If the name was given to another file in
    // the meantime, that file's times are left alone.
    if (!status || FileKey { static_cast<uint64_t>(status->st_dev), static_cast<uint64_t>(status->st_ino) } != key)
        return;
    timespec const times[2] = { status->st_atim, status->st_mtim };
    // Lives until the end of the method, so that it covers the request utimensat sends through the
    // mount.
    FuseFileSystem::OwnRequests own(*file_system);
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Without a mount the kernel has nothing cached for this root, so there is nothing to invalidate.
void FuseCloudFiles::attributes_changed(Root& root, FileKey key)
{
    if (auto file_system = mounted(root))
        file_system->invalidate_attributes(key);
}

// --- Name changes ----------------------------------------------------------------------------

Result<void> FuseCloudFiles::create_placeholders(std::filesystem::path const& parent, std::span<CfPlaceholderCreateInfo> entries)
{
    auto folder = TRY(open_placeholder_folder(parent));
    // Looked up once, so every entry of the call takes the same way, through the mount or into the
    // tree.
    auto file_system = mounted(*folder.resolved.root);
    auto parent_key = TRY(file_key_of(folder.fd.get()));
    return create_each(entries, [&](CfPlaceholderCreateInfo& entry) -> Result<void> {
        // The name is joined to the parent's path below; one holding a separator would lead out of
        // that folder.
        if (!is_plain_name(entry.name))
            return fail(hresult_error(hresult_fail));
        if (!file_system) {
            auto created = create_placeholder_at(folder.fd.get(), entry);
            if (!created && hresult_of(created.error()) == hresult_already_exists && is_same_placeholder(folder.fd.get(), entry))
                return {};
            return created;
        }
        // Made through the mount, so that the kernel and the folder's watchers see the name
        // appear; the file system builds the placeholder when the request arrives.
        CfPlaceholderCreateInfo info = entry;
        // The pending creation works on a copy with an empty result; `entry` is not changed here.
        info.result = {};
        // Must exist before mkdir or mknod is called, because the request it is meant for arrives
        // while that call is still running. It is matched by the parent's key and the name.
        FuseFileSystem::OwnRequests own(*file_system, FuseFileSystem::PendingCreate { parent_key, entry.name, info });
        auto path = parent / entry.name;
        // mknod makes a regular file without opening it, so no open or write request follows the
        // creation.
        int result = entry.metadata.directory ? ::mkdir(path.c_str(), 0755) : ::mknod(path.c_str(), S_IFREG | 0644, 0);
        // errno is saved at once: the calls inside is_same_placeholder may overwrite it. EEXIST
        // for the very placeholder asked for counts as success, in the mounted case as in the
        // unmounted one.
        int error = result == 0 ? 0 : errno;
        if (error == EEXIST && is_same_placeholder(folder.fd.get(), entry))
            error = 0;
        return error == 0 ? Result<void>() : fail(hresult_from_errno_error(error));
    });
}

Result<void> FuseCloudFiles::remove(std::filesystem::path const& path)
{
    auto resolved = resolve(path);
    // An empty relative path is the root folder itself, which is not an entry that can be removed.
    if (!resolved || resolved->relative.empty())
        return fail(hresult_error(hresult_fail));
    auto entry = TRY(open_entry(*resolved));
    auto status = TRY(stat_of(entry.get()));
    if (auto file_system = mounted(*resolved->root)) {
        FuseFileSystem::OwnRequests own(*file_system);
        // A folder must be empty for rmdir. A link is not a directory in this status, so it is
        // unlinked itself and its target stays.
        int result = S_ISDIR(status.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
        if (result != 0)
            return fail(hresult_from_errno_error(errno));
        return {};
    }
    auto [parent, name] = TRY(open_parent_beneath(resolved->root->tree_fd.get(), resolved->relative));
    // wait_outcome turns the callback of delete_entry into a plain errno value, 0 for success. The
    // lambda gives away its parent descriptor and so can run only once.
    int outcome = wait_outcome([&](ChangeDone done) {
        delete_entry(nullptr, std::move(parent), name, path, static_cast<uint32_t>(::getpid()), std::move(done));
    });
    if (outcome != 0)
        return fail(hresult_from_errno_error(outcome));
    return {};
}

Result<void> FuseCloudFiles::move(std::filesystem::path const& from, std::filesystem::path const& to)
{
    auto source = resolve(from);
    auto target = resolve(to);
    // Both paths must lie in the same root, and neither may be the root itself.
    if (!source || !target || source->root != target->root || source->relative.empty() || target->relative.empty())
        return fail(hresult_error(hresult_fail));
    if (auto file_system = mounted(*source->root)) {
        FuseFileSystem::OwnRequests own(*file_system);
        // RENAME_NOREPLACE makes a taken target name an error instead of replacing that entry; the
        // unmounted way below passes the same flag.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            return fail(hresult_from_errno_error(errno));
        return {};
    }
    auto [from_parent, from_name] = TRY(open_parent_beneath(source->root->tree_fd.get(), source->relative));
    auto [to_parent, to_name] = TRY(open_parent_beneath(target->root->tree_fd.get(), target->relative));
    int outcome = wait_outcome([&](ChangeDone done) {
        rename_entry(nullptr, std::move(from_parent), from_name, std::move(to_parent), to_name, from, to,
            static_cast<uint32_t>(::getpid()), RENAME_NOREPLACE, std::move(done));
    });
    if (outcome != 0)
        return fail(hresult_from_errno_error(outcome));
    return {};
}

Result<void> FuseCloudFiles::create_folders(std::filesystem::path const& path)
{
    auto resolved = resolve(path);
    if (!resolved)
        return fail(hresult_error(hresult_fail));
    auto file_system = mounted(*resolved->root);
    // The callback makes one folder and returns 0 or the errno value, EEXIST included, leaving
    // create_folders_below to judge it. With a mount it uses the visible path, otherwise the
    // parent's descriptor in the tree.
    return create_folders_below(*resolved, [&](int parent_fd, std::string const& name, std::filesystem::path const& shown) {
        if (file_system) {
            FuseFileSystem::OwnRequests own(*file_system);
            return ::mkdir(shown.c_str(), 0755) == 0 ? 0 : errno;
        }
        return ::mkdirat(parent_fd, name.c_str(), 0755) == 0 ? 0 : errno;
    });
}

// --- For tests -------------------------------------------------------------------------------

size_t FuseCloudFiles::inode_count(std::filesystem::path const& folder)
{
    auto root = root_at(folder);
    // A folder that is no root and a root without a mount both end as a count of 0.
    auto file_system = root ? mounted(*root) : nullptr;
    return file_system ? file_system->inode_count() : 0;
}

}
