#pragma once

#include <optional>

#include "core/fs/folder_identity.h"

namespace drive {

// What a drive's state database knows of the drive's folder (Store::drive_folder).
struct DriveFolderRecord {
    // The folder the trees were last seen in; none before the first scan recorded one (also in
    // a database made before folders were recorded).
    std::optional<FolderIdentity> identity;
    // Whether the synced tree holds any item besides the drive's root: the drive has synced,
    // and a scan that finds its items missing reads as their deletion.
    bool has_synced_items = false;

    friend bool operator==(DriveFolderRecord const&, DriveFolderRecord const&) = default;
};

}
