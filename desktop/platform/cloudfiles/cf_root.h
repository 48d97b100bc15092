#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/manifest/local_file.h"
#include "desktop/platform/cloudfiles/callback_threads.h"
#include "desktop/platform/cloudfiles/cf_types.h"
#include "desktop/platform/cloudfiles/change_reports.h"
#include "desktop/platform/cloudfiles/file_key.h"
#include "desktop/platform/cloudfiles/hydration.h"
#include "desktop/platform/cloudfiles/pending_changes.h"

namespace drive {

// One connection of a root: the provider's callbacks and what waits for them.
struct CfConnection {
    CfConnectionKey key = 0;
    CfCallbacks callbacks;
    std::string context;
    std::filesystem::path folder;
    std::unique_ptr<PendingChanges> changes;
    std::unique_ptr<Hydration> hydration;
    CallbackThreads threads; // last member: its threads may use the others until joined
};

// One registered root: the folder the user sees and the tree on disk that holds its entries
// (the FUSE backing tree, or the folder itself in the simulator).
struct CfRoot {
    std::filesystem::path folder; // lexically normal, absolute
    CfSyncRegistration registration;
    UniqueFd tree_fd; // O_PATH of the folder that holds the root's entries on disk
    FileLocks locks;
    ChangeReports reports;

    std::mutex connection_lock;
    std::shared_ptr<CfConnection> connection; // guarded by connection_lock

    std::shared_ptr<CfConnection> current_connection()
    {
        std::lock_guard lock(connection_lock);
        return connection;
    }
};

}
