#pragma once

// The user's drives on this computer as the settings screen shows and changes them: which are
// on, which folders of a drive are left out, the first-run choice, new-drive notices, a drive's
// folder and the free disk space. The operations are SyncService's (drive_settings.cpp); the
// records and their JSON are here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/snapshot.h"
#include "core/store/store.h"
#include "core/util/result.h"
#include "desktop/sync/sync_config.h"

namespace drive {

class SyncService;

// One drive of the signed-in account.
struct DriveSetting {
    std::string namespace_id;
    std::string organization_id;
    std::string organization_name; // from the drive's status row; empty without one
    std::string kind;
    std::optional<std::string> drive_name;
    std::string folder; // invalid UTF-8 replaced
    bool enabled = false;
    bool kept = false;
    bool removing = false;
    bool notice = false;
    uint32_t uploads = 0; // the status row's figures; 0 without one
    uint32_t pending = 0;
    uint32_t excluded = 0;

    friend bool operator==(DriveSetting const&, DriveSetting const&) = default;
};

// The answer of "sync_drives".
struct DriveSettings {
    bool set_up = false; // the signed-in account finished its first-run choice
    bool sync_new_team_drives = true;
    std::string base; // the base folder
    std::vector<DriveSetting> drives; // in the settings' binding order
};

// One excluded folder of a drive, as its state database lists it.
struct ExclusionItem {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> path; // ancestor ids below the root, outermost first

    friend bool operator==(ExclusionItem const&, ExclusionItem const&) = default;
};

ExclusionItem exclusion_item(Exclusion const& exclusion);

// {"namespaceId","organizationId","organizationName","kind","driveName","folder","enabled",
// "kept","removing","notice","uploads","pending","excluded"}
std::string drive_setting_json(DriveSetting const& setting);
// {"setUp","syncNewTeamDrives","base","drives"}
std::string drive_settings_json(DriveSettings const& settings);
// {"id","name","path"}
std::string exclusion_item_json(ExclusionItem const& item);
std::string exclusion_items_json(std::vector<ExclusionItem> const& items);

// Syncs one excluded folder again: the drive's exclusions without `node_id`.
Result<void> apply_exclusions_action(SyncService& service, std::string const& namespace_id, std::string const& node_id);

// The folders holding a drive's preserved copy: for every enabled binding with `copy`, its
// copy folder, or its folder when it has none; only existing folders.
std::vector<std::filesystem::path> preserved_copy_folders(std::vector<Binding> const& bindings);

// Makes the folder (with its parents) and shows it in the file manager. Io.
Result<void> open_in_explorer(std::filesystem::path const& folder);

// The choice of drives: which of the signed-in account's drives sync, and which of their
// folders. A part of the sync service (sync_service.h), reached through SyncService::choices().
// It keeps no state of its own: the bindings live in the service's settings and the rows in its
// drive table, each under its own lock and never both at once; a change of a drive's database
// or folder holds the service's pass lock, so that no pass sees it half done.
class DriveChoices {
public:
    explicit DriveChoices(SyncService& service) : m_service(service) { }
    DriveChoices(DriveChoices const&) = delete;
    DriveChoices& operator=(DriveChoices const&) = delete;

    // The signed-in account's drives as the settings screen shows them.
    DriveSettings drives() const;
    // Turns a drive on (with exactly these exclusions, or its current ones again when none are
    // given) or off (`keep` true or none: its folder stays as an ordinary folder; false: its
    // local copy is removed). SignedOut "no session", NotFound with the id, InvalidId, Io, or
    // the database's or the save's error.
    Result<void> set_drive(std::string const& namespace_id, bool enabled, std::optional<bool> keep,
        std::optional<std::vector<std::string>> const& exclusions);
    // The drive's excluded folders; empty without a session or before the drive has a database.
    Result<std::vector<ExclusionItem>> exclusions(std::string const& namespace_id);
    // Makes exactly these folders excluded; the ids now excluded.
    Result<std::vector<std::string>> set_exclusions(std::string const& namespace_id, std::vector<std::string> const& exclusions);
    // The signed-in account's first choice of drives is done: saved, then a pass.
    Result<void> finish_setup();
    // Clears the new-drive notice of the listed drives of the signed-in account (all with none).
    Result<void> dismiss_notices(std::optional<std::vector<std::string>> const& namespace_ids);
    // The drive's row's folder (possibly empty), else a running on-demand drive's, else the base
    // folder.
    std::filesystem::path folder_path(std::optional<std::string> const& namespace_id) const;
    // Replaces the drive's row by its idle row.
    void apply_binding(Binding const& binding);

private:
    // The drive's state database opened (created when missing) for the account.
    Result<Store> open_binding_store(std::string const& account, std::string const& namespace_id) const;

    SyncService& m_service;
};

}
