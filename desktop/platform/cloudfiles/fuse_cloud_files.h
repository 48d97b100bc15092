#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/platform/cloudfiles/cf_backend.h"

namespace drive {

class FuseFileSystem;

// The cloud-files layer on Linux: each connected root is a FUSE file system of this process,
// mounted on the drive folder over a backing tree, the data folder's "stream-files/<identity>".
// Placeholder state lives in extended attributes of the backing files; a file without its
// content is sparse there at its size. The registration (folder, provider name and version) is
// an attribute of the backing tree's folder, so it outlives the process; a mount never does.
//
// The platform's own changes of names (create_placeholders, remove, move, create_folders) go
// through the mount, so that the kernel's caches and inotify watchers of the folder (file
// managers) see them; its reads and attribute changes go to the backing tree directly, with the
// kernel's caches invalidated. Inside a notify_delete or notify_rename callback the kernel holds
// the folders involved: do not create, remove or move entries of that root from there.
class FuseCloudFiles final : public CfBackend {
public:
    struct Options {
        std::filesystem::path data_folder; // the application data folder
        Timeouts timeouts;
        int threads = 4; // threads serving each mount
    };

    // Knows the roots registered by earlier runs.
    explicit FuseCloudFiles(Options options);
    // Disconnects (unmounts) every root.
    ~FuseCloudFiles() override;

    bool available() const override;

    Result<void> create_placeholders(std::filesystem::path const& parent, std::span<CfPlaceholderCreateInfo> entries) override;
    Result<void> remove(std::filesystem::path const& path) override;
    Result<void> move(std::filesystem::path const& from, std::filesystem::path const& to) override;
    Result<void> create_folders(std::filesystem::path const& path) override;

    // The inodes the kernel holds of the root at `folder`; 0 when it is not connected.
    size_t inode_count(std::filesystem::path const& folder);

    // Where a root's entries are kept.
    std::filesystem::path backing_folder(std::string const& identity) const;

protected:
    Result<UniqueFd> prepare_tree(std::filesystem::path const& folder, CfSyncRegistration const& registration) override;
    Result<void> release_tree(Root& root) override;
    Result<void> start_connection(std::shared_ptr<Root> const& root, std::shared_ptr<Connection> const& connection) override;
    void stop_connection(Root& root, Connection& connection) override;
    void content_changed(Root& root, FileKey key, std::filesystem::path const& path) override;
    void attributes_changed(Root& root, FileKey key) override;

private:
    void load_registrations();
    std::shared_ptr<FuseFileSystem> mounted(Root& root);

    Options const m_options;
    std::mutex m_mounts_lock;
    std::map<CfConnectionKey, std::shared_ptr<FuseFileSystem>> m_mounts; // guarded by m_mounts_lock
};

}
