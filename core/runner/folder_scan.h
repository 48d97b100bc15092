#pragma once

// The scan of a full-sync drive's folder into its engine, guarded against a folder that is not
// the one the drive's synced tree describes. Against a synced tree, a scan that finds nothing
// reads as "the user deleted everything", and the plan that follows deletes it all on the
// service: so a drive that has synced never takes a missing folder, or another folder put in its
// place, for its own.

#include <cstdint>
#include <string>

#include "core/engine/engine.h"
#include "core/manifest/local_root.h"
#include "core/runner/runner_config.h"
#include "core/scan/local_tree_scanner.h"

namespace drive {

enum class FolderScanKind : uint8_t {
    // The folder is the one synced (or the drive has synced nothing yet): scanned and recorded
    // as usual, with the folder's identity when it was not recorded yet.
    Recorded,
    // Another folder than the one synced, holding items (a copy put back from a backup): its
    // scan was recorded as a first sync's (Engine::restart_from_scan).
    Restarted,
    // The drive has synced, and its folder is gone, or another, empty one stands in its place
    // (or an empty one where no folder was recorded yet): nothing was recorded.
    Missing,
    // The folder was replaced while it was scanned: nothing was recorded; scan again.
    Changed,
};

struct FolderScan {
    FolderScanKind kind = FolderScanKind::Recorded;
    // What the recorded scan found (problems, held places, deferred files); empty for Missing
    // and Changed. Its nodes and index went to the engine.
    ScanResult scan;
};

// Scans `root` (the drive's folder) and records the result in `engine`. A drive whose root is
// excluded (being removed) keeps no tree here to lose: a missing folder is an empty one, and any
// folder is taken as it is. A drive that has synced nothing yet and whose folder is missing fails
// with the scan's Io, as any other failure to read the folder does.
Result<FolderScan> scan_drive_folder(Engine& engine, LocalRoot const& root);

// "The folder for <drive> is missing": named by the drive's name, else its organization's, else
// the folder's own name.
std::string missing_folder_text(RunnerConfig const& config);

}
