#pragma once

// The sync roots of on-demand drives as the sync service sees them: a drive folder registered
// and connected so that its files appear on demand. CloudFiles (cloud_files.h) implements it
// over the platform's cloud-files layer; where none can run, unavailable_sync_roots() says so
// and connects nothing. Errors are short texts (cloud_errors.h) in CoreError::message().

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace drive {

class StreamStore;

// A sync root connected in this process: its root key (the drive's store id) and folder.
struct ConnectedRoot {
    std::string root_key;
    std::filesystem::path folder;

    friend bool operator==(ConnectedRoot const&, ConnectedRoot const&) = default;
};

class SyncRoots {
public:
    virtual ~SyncRoots() = default;

    // Whether on-demand drives can run on this computer at all.
    virtual bool is_available() = 0;

    // Registers `folder` as the sync root `root_key` (replacing an earlier registration) and
    // connects it to the drive's store; `temporary_folder` holds the provider's temporary files.
    virtual Result<void> attach_sync_root(std::string const& root_key, std::string const& display_name,
        std::shared_ptr<StreamStore> store, std::filesystem::path const& folder, std::filesystem::path const& temporary_folder)
        = 0;

    // The roots connected in this process.
    virtual std::vector<ConnectedRoot> connected_roots() = 0;

    // The folder of the root connected under `root_key`; NotFound "unknown_domain" when none.
    virtual Result<std::filesystem::path> root_folder(std::string const& root_key) = 0;

    // Disconnects the root, turns every item in `folder` back into an ordinary file or folder
    // (files without their content go) and unregisters it.
    virtual Result<void> unregister_sync_root(std::string const& root_key, std::filesystem::path const& folder) = 0;

    // Takes the root out of the table and disconnects it; registration and placeholders stay.
    // A key that is not connected is no error.
    virtual Result<void> detach_sync_root(std::string const& root_key) = 0;

    // Drops the downloaded content of the node's file, or of every file below the node's
    // folder (errors of single files ignored). Without a node id: the whole root folder.
    // "unknown_domain", "path" (the node has no place in the drive), "unsafe_name", "open",
    // "hresult:0x…".
    virtual Result<void> evict_subtree(std::string const& root_key, std::optional<std::string> const& node_id) = 0;

    // Starts bringing the root's placeholders in line with its store on a thread of its own;
    // "unknown_domain" when the root is not connected.
    virtual Result<void> spawn_apply(std::string const& root_key) = 0;
};

// The implementation used while no cloud-files layer is built in: not available, nothing
// connected, every attachment refused.
std::shared_ptr<SyncRoots> unavailable_sync_roots();

}
