#pragma once

// The reconcile pass (SyncService::reconcile, reconcile.cpp) and what it shares with the rest
// of the service: the names of a drive's database files, deleting them, the device's name and
// the pruning of sync roots no drive uses.
//
// Files of one drive, all in <data>/stores, named by its store id (store_identity.h):
//   <id>.sqlite (+ -wal, -shm)             the full-sync state database
//   <id>.stream.sqlite (+ -wal, -shm)      the on-demand database
//   <database>.stage                       either database's staging folder
// and <data>/stream-temp/<id>, the on-demand drive's temporary folder. The store id text of an
// on-demand drive is also its root key: its sync root's identity and its provider's key.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/account.h"
#include "core/planner/conflict_name.h"
#include "core/store/store_identity.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

class ApiClient;
class StreamStore;
class SyncService;

// One drive a pass works on: a namespace the service lists, or a binding of this account whose
// namespace it no longer lists.
struct DriveEntry {
    std::string organization_id;
    std::string organization_name; // the organization's name, else the namespace's
    std::string kind;              // "personal" or "team"
    std::string role;              // empty for a drive the service no longer lists
    std::optional<std::string> drive_name; // none for a personal drive
    Uuid namespace_id;

    friend bool operator==(DriveEntry const&, DriveEntry const&) = default;
};

// One entry per namespace, in the service's order.
std::vector<DriveEntry> drive_entries(std::vector<ApiNamespace> const& namespaces,
    std::vector<ApiOrganization> const& organizations);

// Store id + ".sqlite".
std::string store_file_name(StoreIdentity const& identity);
// The same from texts; none when either id is not a UUID.
std::optional<std::string> store_file_name_for(std::string_view server, std::string_view account, std::string_view namespace_id);
// Store id + ".stream.sqlite".
std::string stream_store_file_name(StoreIdentity const& identity);
// The database path + ".stage".
std::filesystem::path stage_path(std::filesystem::path const& database);

// Removes the database, its "-wal" and "-shm" (missing ones are no error), then its staging
// folder with everything in it. Io at the first other failure.
Result<void> delete_store_files(std::filesystem::path const& database);

// The name this computer goes by: COMPUTERNAME when it is set and valid UTF-8 (even empty),
// else the host name, else "Desktop".
std::string device_display_name();
// Creates the database's folder with its parents (Io), then opens (creating when missing) the
// on-demand database for `identity`; a file of another drive fails with IdentityMismatch.
Result<std::shared_ptr<StreamStore>> open_stream_database(std::filesystem::path const& database, StoreIdentity const& identity,
    std::shared_ptr<ApiClient> api, ConflictNameContext conflict_context);

// What the user's role allows on an on-demand drive: "viewer" and "commenter" make the store
// refuse local changes, any other role allows them, and an empty role (a drive the service no
// longer lists) leaves the store as it is.
void apply_role(StreamStore& store, std::string_view role);

// The device name a pass hands its runners: this device's name as the service lists it, unless
// the list failed, names no current device, or the name is empty or the placeholder
// "Tarvik Rezor Uvurude"; then device_display_name().
std::string pass_device_name(Result<std::optional<ApiDevice>> const& listed);

// Unregisters every connected sync root whose key is not in `keep` (every one without a list),
// removing its provider first. A root whose folder is unknown or that cannot be unregistered
// sends "native-error" "provider.domain"; the others go on.
void prune_sync_roots(SyncService& service, std::optional<std::vector<std::string>> const& keep);

}
