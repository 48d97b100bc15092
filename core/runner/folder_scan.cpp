#include "core/runner/folder_scan.h"

#include "core/fs/folder_identity.h"

namespace drive {

namespace {

bool root_excluded(EngineView const& view)
{
    auto pin = view.pins.find(view.root_id);
    return pin != view.pins.end() && pin->second.kind == PinKind::Excluded;
}

// Nothing that could be the drive's items: not one item, nor anything left unread.
bool holds_nothing(ScanResult const& scan)
{
    return scan.nodes.empty() && scan.held.empty() && scan.problems.empty() && scan.deferred == 0;
}

}

Result<FolderScan> scan_drive_folder(Engine& engine, LocalRoot const& root)
{
    auto const& view = engine.view();
    auto record = TRY(engine.store().drive_folder());
    auto found = TRY(folder_identity(root.path));
    bool const removing = root_excluded(view);
    if (!found && removing) {
        TRY(engine.record_scan({}, {}));
        return FolderScan {};
    }
    if (!found && record.has_synced_items)
        return FolderScan { FolderScanKind::Missing, {} };

    bool const ours = !found || !record.has_synced_items || !record.identity || *record.identity == *found || removing;
    // A tree synced before folders were recorded: the folder found may be ours or not. One that
    // holds items is taken as ours (as it always was); an empty one is never read as "the user
    // deleted everything".
    bool const unrecorded = found && record.has_synced_items && !record.identity && !removing;
    // Another folder is scanned as on a first sync: every item new, matched to the service's
    // by place and content alone.
    auto scan = TRY(scan_local_tree(root, view.root_id, ours ? view.index : ScanIndex {}));
    // The walk reads the folder by its path: the folder must be the one whose identity decided
    // how its scan is taken, from before the walk to after it.
    if (TRY(folder_identity(root.path)) != found)
        return FolderScan { FolderScanKind::Changed, {} };
    if ((!ours || unrecorded) && holds_nothing(scan))
        return FolderScan { FolderScanKind::Missing, {} };

    if (!ours) {
        TRY(engine.restart_from_scan(std::move(scan.nodes), std::move(scan.index), *found));
        return FolderScan { FolderScanKind::Restarted, std::move(scan) };
    }
    std::optional<FolderIdentity> to_record;
    if (found && record.identity != found)
        to_record = found;
    TRY(engine.record_scan(std::move(scan.nodes), std::move(scan.index), to_record));
    return FolderScan { FolderScanKind::Recorded, std::move(scan) };
}

std::string missing_folder_text(RunnerConfig const& config)
{
    std::string name;
    if (config.drive_name && !config.drive_name->empty())
        name = *config.drive_name;
    else if (!config.organization_name.empty())
        name = config.organization_name;
    else
        name = config.folder.filename().string();
    return "The folder for " + name + " is missing";
}

}
