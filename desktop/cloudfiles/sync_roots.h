#pragma once

// The sync roots of on-demand drives as the sync service sees them: a drive folder registered
// and connected so that its files appear on demand. The cloud-files layer implements this over
// its platform; until it is available the production implementation says so and connects
// nothing.

#include <filesystem>
#include <memory>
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
    // and unregisters it.
    virtual Result<void> unregister_sync_root(std::string const& root_key, std::filesystem::path const& folder) = 0;
};

// The implementation used while no cloud-files layer is built in: not available, nothing
// connected, every attachment refused.
std::shared_ptr<SyncRoots> unavailable_sync_roots();

}
