#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "desktop/platform/cloudfiles/cf_platform.h"
#include "desktop/platform/cloudfiles/cf_root.h"

namespace drive {

// What FuseCloudFiles and SimCloudFiles share: the registered roots and their connections,
// paths resolved below a root's tree on disk (the FUSE backing tree, or the simulator's folder
// itself), and every call that works on that tree the same way. A backend supplies where a
// root's tree lives, what connecting means, how its kernel caches learn of changes, and the
// calls that change names (create, remove, move, create folders).
class CfBackend : public CfPlatform {
public:
    struct Timeouts {
        // A fetch without progress this long fails its readers.
        std::chrono::milliseconds fetch { std::chrono::seconds(60) };
        // A delete or rename not acknowledged this long is refused.
        std::chrono::milliseconds acknowledgement { std::chrono::seconds(60) };
    };

    ~CfBackend() override;

    Result<void> register_sync_root(std::filesystem::path const& folder, CfSyncRegistration const& registration) override;
    Result<void> unregister_sync_root(std::filesystem::path const& folder) override;
    Result<CfConnectionKey> connect_sync_root(std::filesystem::path const& folder, CfCallbacks callbacks,
        std::string context) override;
    Result<void> disconnect_sync_root(CfConnectionKey connection_key) override;

    Result<CfPlaceholderHandle> open_placeholder(std::filesystem::path const& path) override;
    Result<std::optional<CfPlaceholderInfo>> placeholder_info(CfPlaceholderHandle const& handle) override;
    Result<void> convert_to_placeholder(CfPlaceholderHandle const& handle, std::string_view identity, bool mark_in_sync) override;
    Result<void> update_placeholder(CfPlaceholderHandle const& handle, CfUpdate const& update) override;
    Result<void> revert_placeholder(CfPlaceholderHandle const& handle) override;
    Result<void> set_pin_state(CfPlaceholderHandle const& handle, CfPinState state) override;
    Result<void> hydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length) override;
    Result<void> dehydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length) override;
    Result<void> execute(CfOperationInfo const& info, CfOperationParameters const& parameters) override;

    Result<std::vector<CfDirectoryEntry>> list(std::filesystem::path const& folder) override;
    Result<CfAttributes> attributes(std::filesystem::path const& path) override;
    Result<UniqueFd> open_read(std::filesystem::path const& path) override;
    Result<CfWatch> watch(std::filesystem::path const& folder, CfWatchHandler handler) override;

protected:
    using Connection = CfConnection;
    using Root = CfRoot;

    // A path inside a registered root.
    struct Resolved {
        std::shared_ptr<Root> root;
        std::string relative; // "" for the root folder itself
        std::filesystem::path path;
    };

    explicit CfBackend(Timeouts timeouts);

    // Disconnects every root; a backend's destructor calls it while its hooks still exist.
    void disconnect_all();
    // Knows a root registered by an earlier run, without creating or touching anything.
    void adopt_root(std::filesystem::path const& folder, CfSyncRegistration registration, UniqueFd tree);

    // The root whose folder holds `path`, if any.
    std::optional<Resolved> resolve(std::filesystem::path const& path) const;
    std::shared_ptr<Root> root_at(std::filesystem::path const& folder) const;
    std::vector<std::shared_ptr<Root>> roots() const;
    // The entry at a resolved path, O_PATH, never following a link.
    static Result<UniqueFd> open_entry(Resolved const& resolved);

    // A folder inside a registered root, opened for creating placeholders in it (O_PATH, never
    // through a link). E_FAIL when no root holds it.
    struct PlaceholderFolder {
        Resolved resolved;
        UniqueFd fd;
    };
    Result<PlaceholderFolder> open_placeholder_folder(std::filesystem::path const& parent) const;
    // A batch of create_placeholders: every entry is tried and gets its own result from
    // `create_one`; the batch fails with the first entry's failure.
    static Result<void> create_each(std::span<CfPlaceholderCreateInfo> entries,
        std::function<Result<void>(CfPlaceholderCreateInfo& entry)> const& create_one);
    // create_folders' walk below a root: each folder of `resolved`'s relative path is made by
    // `make_folder` (from the folder above, as a handle on the root's tree, with the entry's name
    // and its path as the user sees it; 0, else an errno, EEXIST being no failure), then opened
    // beneath the one above without following a link. E_FAIL at a name that is not a plain one.
    using MakeFolder = std::function<int(int parent_fd, std::string const& name, std::filesystem::path const& shown)>;
    static Result<void> create_folders_below(Resolved const& resolved, MakeFolder const& make_folder);

    // --- What a backend supplies -------------------------------------------------------------

    // The tree that holds the entries of a root being registered (created when missing). Called
    // again when a registration is updated.
    virtual Result<UniqueFd> prepare_tree(std::filesystem::path const& folder, CfSyncRegistration const& registration) = 0;
    // Unregistering: the root is disconnected; turn its entries into plain files (or remove
    // them) and forget the registration.
    virtual Result<void> release_tree(Root& root) = 0;
    // Connecting: the connection is built and not yet visible to callers.
    virtual Result<void> start_connection(std::shared_ptr<Root> const& root, std::shared_ptr<Connection> const& connection) = 0;
    // Disconnecting: readers and changes waiting on the connection have been refused.
    virtual void stop_connection(Root& root, Connection& connection) = 0;
    // A file's content or size changed on disk behind the kernel's back (update, dehydrate).
    virtual void content_changed(Root& root, FileKey key, std::filesystem::path const& path) = 0;
    // A file's attributes changed on disk (it became fully local).
    virtual void attributes_changed(Root& root, FileKey key) = 0;

    Timeouts const m_timeouts;
    FileLocks m_rootless_locks; // for handles outside every root

private:
    Result<void> disconnect_sync_root_locked(CfConnectionKey connection_key);
    std::shared_ptr<Connection> connection_by_key(CfConnectionKey key) const;
    FileLocks& locks_for(std::optional<Resolved> const& resolved);
    void start_fetch(std::weak_ptr<Connection> const& weak, Hydration::FetchStart start);
    void cancel_fetch(std::weak_ptr<Connection> const& weak, Hydration::FetchCancel cancel);
    void notify_dehydrated(Connection& connection, int path_fd, std::filesystem::path const& path);

    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<Root>> m_roots;                    // guarded by m_lock; by folder
    std::map<CfConnectionKey, std::shared_ptr<Connection>> m_connections;  // guarded by m_lock
    CfConnectionKey m_next_connection_key = 1;                             // guarded by m_lock
    std::mutex m_connecting; // serialises connect, disconnect, register and unregister
};

}
