// The reconcile pass: the user's drives from the service, a binding with a folder for each, and
// a worker for each drive that is to sync and has none.

#include "desktop/sync/reconcile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/api/api_client.h"
#include "core/planner/conflict_name.h"
#include "core/stream/stream_store.h"
#include "core/store/store_recovery.h"
#include "core/util/utf8.h"
#include "desktop/sync/binding_folders.h"
#include "desktop/sync/drive_key.h"
#include "desktop/sync/local_watch.h"
#include "desktop/sync/migration.h"
#include "desktop/sync/removal_marks.h"
#include "desktop/sync/sync_service.h"
#include "desktop/sync/text.h"

namespace drive {

namespace {

// A listed device with exactly this name counts as unnamed, and pass_device_name then uses this
// computer's own name.
constexpr std::string_view placeholder_device_name = "Tarvik Rezor Uvurude";

// The folder's own name as text; empty when it has none.
std::string last_component_text(std::filesystem::path const& folder)
{
    // For "/h/Work/" the normal form keeps its trailing slash and has an empty file name, so the
    // parent is asked and gives "Work". For "/" both are empty, and so is the result.
    auto normal = folder.lexically_normal();
    auto name = normal.filename();
    if (name.empty())
        name = normal.parent_path().filename();
    if (name == "." || name == "..")
        return {};
    // File names are plain bytes here, while display names must be valid text.
    return lossy_utf8(name.native());
}

// Looks at the entry itself, so a dangling link still counts as present. A failed lookup reads as
// no entry.
bool has_entry(std::filesystem::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// An absent file counts as removed, so a deletion that was cut short can simply be repeated.
Result<void> remove_file_if_present(std::filesystem::path const& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(CoreError::from_errno(errno));
    return {};
}

// Folders that already exist are no error. The overload with an error code turns a failure into a
// Result instead of an exception.
Result<void> create_folders(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(CoreError::io(error));
    return {};
}

}

// Gives one entry per namespace, in the order of the listing.
std::vector<DriveEntry> drive_entries(std::vector<ApiNamespace> const& namespaces,
    std::vector<ApiOrganization> const& organizations)
{
    std::vector<DriveEntry> entries;
    entries.reserve(namespaces.size());
    for (auto const& listed : namespaces) {
        DriveEntry entry;
        entry.organization_id = listed.organization_id.to_string();
        auto organization = std::find_if(organizations.begin(), organizations.end(),
            [&](ApiOrganization const& candidate) { return candidate.id == listed.organization_id; });
        // A namespace can be listed without its organization; its own name then stands in, so the
        // entry still has something to show.
        entry.organization_name = organization != organizations.end() ? organization->name : listed.name;
        entry.kind = listed.kind;
        entry.role = listed.role;
        // A personal drive keeps an empty drive name and is shown by its organization's name
        // alone.
        if (listed.kind != "personal")
            entry.drive_name = listed.name;
        entry.namespace_id = listed.id;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string store_file_name(StoreIdentity const& identity) { return DriveKey(identity).store_file_name(); }

// For callers that hold the three parts as text, such as saved bindings. Parts that do not parse
// give no name instead of an error.
std::optional<std::string> store_file_name_for(std::string_view server, std::string_view account, std::string_view namespace_id)
{
    auto key = DriveKey::parse(server, account, namespace_id);
    if (!key)
        return std::nullopt;
    return key->store_file_name();
}

// Differs from the full-sync name for the same identity, so the two modes do not share a database
// and one can be deleted without the other.
std::string stream_store_file_name(StoreIdentity const& identity) { return DriveKey(identity).stream_store_file_name(); }

// The suffix is appended to the whole name rather than replacing the extension: "a.db" becomes
// "a.db.stage".
std::filesystem::path stage_path(std::filesystem::path const& database) { return std::filesystem::path(database.native() + ".stage"); }

// SQLite keeps recent changes in the "-wal" and "-shm" files beside a database, so they must go
// with it; left behind, they could be matched with a new database of the same name. The first
// failure ends the call, and calling again is fine because absent files are skipped.
Result<void> delete_store_files(std::filesystem::path const& database)
{
    TRY(remove_file_if_present(database));
    TRY(remove_file_if_present(database.native() + "-wal"));
    TRY(remove_file_if_present(database.native() + "-shm"));
    auto stage = stage_path(database);
    std::error_code error;
    // The status is that of the entry itself, so if a link stands in the stage's place, the link
    // is removed and not what it points to.
    auto status = std::filesystem::symlink_status(stage, error);
    if (error)
        return {};
    if (status.type() == std::filesystem::file_type::not_found)
        return {};
    std::filesystem::remove_all(stage, error);
    if (error)
        return fail(CoreError::io(error));
    return {};
}

// Makes the parent folder first, because the database cannot be created in a folder that does not
// exist yet.
Result<std::shared_ptr<StreamStore>> open_stream_database(std::filesystem::path const& database, StoreIdentity const& identity,
    std::shared_ptr<ApiClient> api, ConflictNameContext conflict_context)
{
    TRY(create_folders(database.parent_path()));
    return open_stream_store(database, identity, std::move(api), std::move(conflict_context));
}

// An empty role means the role is unknown, as for drives taken from bindings that the service no
// longer lists, and leaves the store as it was. Otherwise only "commenter" and "viewer" make the
// drive read-only; a role not known here stays writable.
void apply_role(StreamStore& store, std::string_view role)
{
    if (role.empty())
        return;
    store.writable.store(role != "commenter" && role != "viewer");
}

// Takes the first usable name: the environment variable, then the host name, then a fixed word.
// Names that are not valid UTF-8 are passed over.
std::string device_display_name()
{
    if (char const* name = std::getenv("COMPUTERNAME"); name && is_valid_utf8(name))
        return name;
    // The buffer is zeroed and its last byte is withheld from gethostname, so even a truncated
    // name ends in a zero.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && is_valid_utf8(host))
        return host;
    return "Desktop";
}

// A device listing that failed does not fail the pass. It is treated like a missing device or an
// empty name and leads to the local name.
std::string pass_device_name(Result<std::optional<ApiDevice>> const& listed)
{
    if (listed && *listed && !(*listed)->name.empty() && (*listed)->name != placeholder_device_name)
        return (*listed)->name;
    return device_display_name();
}

// Without a list, no root is kept; with one, only roots on it stay. A root that cannot be
// unregistered is reported to the app and the loop goes on to the next.
void prune_sync_roots(SyncService& service, std::optional<std::vector<std::string>> const& keep)
{
    auto& roots = *service.environment().sync_roots;
    for (auto const& root : roots.connected_roots()) {
        if (keep && std::find(keep->begin(), keep->end(), root.root_key) != keep->end())
            continue;
        (void)service.environment().providers->remove(root.root_key);
        // Unregistering needs the root's folder, so a root whose folder is unknown is reported as
        // a failure too.
        auto folder = roots.root_folder(root.root_key);
        if (!folder || !roots.unregister_sync_root(root.root_key, *folder))
            emit_native_error(*service.environment().app, "provider.domain");
    }
}

// Removals come from two places: those this run recorded in the table, and marks on disk from a
// run that ended too early. The first part also collects the paths it knows, so that the second
// does not touch a database whose runner may still be open.
void SyncService::finish_removals_left()
{
    std::vector<std::pair<std::string, RunnerConfig>> due;
    std::set<std::filesystem::path> this_run;
    {
        // The table is held only while the due removals are copied out; the file work below runs
        // without it.
        auto table = m_table.hold();
        for (auto const& [namespace_id, config] : table->removals_left) {
            // Recorded even when the removal is not due yet, because its mark is already on disk
            // and the second part would otherwise reset the store under a live runner.
            this_run.insert(config.store_path);
            // The runner's own handle closes when its thread ends.
            auto found = table->full_workers.find(namespace_id);
            if (found == table->full_workers.end() || found->second.handle.ended())
                due.emplace_back(namespace_id, config);
        }
    }
    for (auto const& [namespace_id, config] : due) {
        // Bound again since: the database is the new binding's now (a new binding starts from a
        // reset one anyway).
        bool bound = m_settings.change([&](SyncConfig& settings) {
            return std::any_of(settings.bindings.begin(), settings.bindings.end(),
                [&](Binding const& binding) { return binding.namespace_id == namespace_id; });
        });
        // A removal that fails keeps both its table entry and its mark, so a later pass tries
        // again.
        if (!bound && !complete_drive_removal(config))
            continue;
        (void)clear_removal_mark(config.store_path);
        auto table = m_table.hold();
        table->removals_left.erase(namespace_id);
    }

    // Marks an earlier run left: that run ended before the removal was done.
    auto marked = marked_removals(m_env.data_dir / "stores");
    if (marked.empty())
        return;
    // Covers bindings of any account and server, since a mark on disk may belong to a drive of
    // another account than the one signed in.
    std::set<std::string> bound_names;
    m_settings.change([&](SyncConfig& settings) {
        for (auto const& binding : settings.bindings) {
            if (auto name = store_file_name_for(binding.server, binding.account, binding.namespace_id))
                bound_names.insert(*name);
        }
    });
    for (auto const& database : marked) {
        if (this_run.contains(database))
            continue;
        // Only the store goes (statistics kept): a full-sync drive's folder always stays. A store
        // still bound is left to its binding: that binding was saved before the mark was dropped,
        // and its runner meets the removal on the service again and decides afresh.
        if (!bound_names.contains(database.filename().string()) && !Store::reset(database))
            continue;
        (void)clear_removal_mark(database);
    }
}

// The result tells the pass how to go on. True means continue with the next drive, even if the
// platform refused this one; false means the worker was not accepted and the pass must end; an
// error fails the pass.
Result<bool> SyncService::start_on_demand_drive(DriveEntry const& entry, Binding const& binding, DriveKey const& key,
    std::shared_ptr<ApiClient> const& api, std::string const& device_name, uint64_t generation, bool paused,
    std::vector<std::string>& active_roots)
{
    auto const& namespace_text = key.namespace_text;
    auto store = TRY(open_stream_database(m_env.data_dir / "stores" / key.stream_store_file_name(), key.identity, api,
        conflict_name_context(device_name)));
    // Set before the root is attached, so that a read-only drive is not writable for a moment.
    apply_role(*store, entry.role);
    auto const& root_key = key.store_id;
    // The folder's own name is what the user sees on disk; the organization's name serves only
    // when the folder has none.
    auto display_name = last_component_text(binding.folder);
    if (display_name.empty())
        display_name = entry.organization_name;
    auto const temporary_folder = m_env.data_dir / "stream-temp" / root_key;
    TRY(create_folders(temporary_folder));
    TRY(create_folders(binding.folder));
    // Nothing has been registered for this drive so far, so a refusal needs no undoing and does
    // not hold up the other drives.
    if (!m_env.sync_roots->attach_sync_root(root_key, display_name, store, binding.folder, temporary_folder)) {
        emit_native_error(*m_env.app, "provider.domain");
        return true;
    }
    // The root may already be registered with a folder of its own, and the runner has to be told
    // that one.
    auto const folder = m_env.sync_roots->root_folder(root_key).value_or(binding.folder);
    // Inserted before the threads start, because their change callback works through the provider
    // list with this key. Later failures must therefore take it out again.
    m_env.providers->insert(Provider { root_key, display_name, store, entry.namespace_id });
    m_env.limiter->set_key_paused(namespace_text, false);

    StreamDriveConfig config { key.identity, entry.organization_id, entry.organization_name, entry.kind, folder.string(),
        entry.drive_name, m_env.timings.runner.long_poll_seconds };
    // Each cycle that moved the drive's change position brings its placeholders in line.
    auto changed = std::make_shared<StreamChangeCallback>(on_stream_change(m_env.providers, root_key));
    // Declared outside the try block so that it outlives it; starting a thread throws when the
    // system has none to give.
    std::unique_ptr<DriveThreads> threads;
    try {
        threads = start_stream_drive(std::move(config), store, worker_status_callback(namespace_text, generation), changed, paused);
    } catch (std::system_error const& error) {
        (void)m_env.providers->remove(root_key);
        return fail(CoreError::io(error.code()));
    }
    m_probe->pass_inserting(true);
    if (!m_table.insert_on_demand_worker(namespace_text, generation, OnDemandWorker { WorkerHandle(std::move(threads)), root_key })) {
        // The worker was stopped: a provider left behind would serve a drive nobody runs.
        (void)m_env.providers->remove(root_key);
        return false;
    }
    // Signalled only once the worker is in the table, when there is a runner behind the provider.
    m_env.providers->signal(root_key);
    // Roots on this list survive the pruning at the end of the pass. A drive that failed to start
    // is not on it.
    active_roots.push_back(root_key);
    return true;
}

// The pass lists the drives, plans and saves a binding for each, then starts a worker where none
// runs. The table checks the generation on its inserts; when it refuses one, the pass is out of
// date and ends quietly with success, leaving the rest to a newer pass.
Result<void> SyncService::reconcile_locked(uint64_t generation)
{
    // A hook replaces the pass entirely, including the removals below.
    if (m_hooks.pass)
        return m_hooks.pass(generation);

    // Runs before the session is looked at, so removals are completed even when nobody is signed
    // in.
    finish_removals_left();

    auto identity = m_env.session->identity();
    // Being signed out is no error: there are simply no drives to reconcile.
    if (!identity)
        return {};
    auto const account = identity->user_id;
    auto const& server = m_env.session->api_base();

    auto transport = TRY(service_transport(true));
    auto api = ApiClient::create(server, std::move(transport), m_env.session);
    auto namespaces = TRY(api->list_namespaces());
    auto organizations = TRY(api->list_organizations());
    // Unlike the two listings above, this one goes in as a Result without TRY, because a missing
    // device name has a fallback.
    auto device_name = pass_device_name(api->list_devices());

    // Read once, so that the limiter and the drives started below get the same answer.
    bool const paused = m_controls.is_paused();
    m_env.limiter->set_paused(paused);

    auto entries = drive_entries(namespaces, organizations);
    {
        // Drives the service no longer lists still get a pass: a runner then finds them gone and
        // says so, which drops the binding.
        auto held = m_settings.hold();
        for (auto const& binding : held->bindings) {
            // Bindings of another account or server are not expected in this listing, so their
            // absence from it says nothing.
            if (binding.server != server || binding.account != account)
                continue;
            bool listed = std::any_of(entries.begin(), entries.end(),
                [&](DriveEntry const& entry) { return entry.namespace_id.to_string() == binding.namespace_id; });
            if (listed)
                continue;
            auto namespace_id = parse_id(binding.namespace_id);
            if (!namespace_id)
                continue;
            // Built from what the binding remembers. The role stays empty, which makes apply_role
            // leave the store's setting alone.
            entries.push_back(DriveEntry { binding.organization_id, last_component_text(binding.folder), binding.kind, {},
                binding.drive_name, *namespace_id });
        }
    }

    bool streaming = false;
    std::optional<Migration> migration;
    {
        // The mode and the pending request are read under one hold, so they belong together.
        auto held = m_settings.hold();
        streaming = held->streaming;
        migration = held->migration;
    }
    bool const platform = m_env.sync_roots->is_available();
    // A pending migration counts by its target: with streaming on but a request for full sync
    // saved, on-demand mode is no longer wanted.
    bool const on_demand_wanted = streaming && (!migration || migration->streaming);
    bool const on_demand_used = on_demand_wanted && platform;
    // When on-demand mode is wanted but the platform cannot provide it, no drive starts. Falling
    // back to full sync would download whole drives the user chose not to keep here.
    bool const may_start = !on_demand_wanted || platform;
    std::vector<std::string> active_roots;

    for (auto const& entry : entries) {
        auto const namespace_text = entry.namespace_id.to_string();
        {
            auto table = m_table.hold();
            // Checked again for each drive, because starting the previous one may have taken long
            // enough for the table to move on.
            if (table->generation != generation)
                return {};
            // A worker whose threads have ended does not count as running, so its drive is started
            // afresh.
            if (auto found = table->full_workers.find(namespace_text);
                found != table->full_workers.end() && !found->second.handle.ended())
                continue;
            if (auto found = table->stream_workers.find(namespace_text);
                found != table->stream_workers.end() && !found->second.handle.ended()) {
                // A running drive's root must be on the list too, or the pruning at the end would
                // unregister it.
                active_roots.push_back(found->second.root_key);
                // A role changed on the service reaches the running drive.
                if (auto provider = m_env.providers->get(found->second.root_key); provider && provider->store)
                    apply_role(*provider->store, entry.role);
                continue;
            }
        }

        Binding binding;
        bool start = false;
        {
            auto held = m_settings.hold();
            // Asked before the folders are planned, because planning adds the missing binding and
            // the answer would then be yes for every drive.
            bool existed = std::any_of(held->bindings.begin(), held->bindings.end(), [&](Binding const& candidate) {
                return candidate.server == server && candidate.account == account && candidate.namespace_id == namespace_text;
            });
            binding = plan_binding_folders(*held, m_env.base_folder,
                ListedDrive { server, account, namespace_text, entry.organization_id, entry.organization_name, entry.kind,
                    entry.drive_name });
            if (!existed) {
                // A state database without a binding is left from settings that were lost. Its
                // synced tree describes another folder: against the new, empty one the runner
                // would take every file for deleted by the user and delete it on the service.
                if (auto located = store_database_path(account, namespace_text); located && has_entry(located->second)) {
                    if (auto reset = Store::reset(located->second); !reset) {
                        // Nothing has been saved yet. Taking the new binding out again makes the
                        // next pass see the drive as new and retry the reset; left in, it would
                        // let a runner start on the old store.
                        std::erase(held->bindings, binding);
                        return fail(std::move(reset.error()));
                    }
                }
            }
            // Saved before a worker starts, so a drive does not run in a folder the settings would
            // forget.
            TRY(held.save());
            bool set_up = std::find(held->set_up.begin(), held->set_up.end(), Account { server, account })
                != held->set_up.end();
            // A drive being removed starts even when disabled, since its runner carries out the
            // removal.
            start = set_up && (binding.enabled || binding.removing) && may_start;
            // A removal whose store is already gone had its folder cleared and was stopped
            // between the reset and the save of the binding. A runner on a new, empty store
            // would bring the whole drive back into the folder the user asked to empty.
            if (start && binding.removing && !on_demand_used) {
                if (auto located = store_database_path(account, namespace_text); located && !has_entry(located->second)) {
                    if (auto finished = finish_drive_removal(*held, located->first, located->second, namespace_text)) {
                        binding = std::move(*finished);
                        (void)held.save();
                        start = false;
                    }
                }
            }
        }

        // The drive still gets a status row, so it is shown although no worker runs for it.
        if (!start) {
            if (!m_table.put_status_row(namespace_text, generation, idle_drive_status(binding, entry.organization_name)))
                return {};
            emit_status();
            continue;
        }

        auto account_id = TRY(parse_id(account));
        DriveKey const key(StoreIdentity { server, account_id, entry.namespace_id });
        if (on_demand_used) {
            if (!TRY(start_on_demand_drive(entry, binding, key, api, device_name, generation, paused, active_roots)))
                return {};
            continue;
        }

        m_env.limiter->set_key_paused(namespace_text, false);
        auto database = m_env.data_dir / "stores" / key.store_file_name();
        RunnerConfig config;
        config.identity = key.identity;
        config.store_path = database;
        config.folder = binding.folder;
        config.device_name = device_name;
        config.organization_id = entry.organization_id;
        config.organization_name = entry.organization_name;
        config.kind = entry.kind;
        config.drive_name = entry.drive_name;
        config.overlay = m_env.overlay;
        config.mode = DriveMode::Full;
        config.timings = m_env.timings.runner;
        // The store's folder may be missing on a first run, and the database cannot be opened
        // without it.
        TRY(create_folders(database.parent_path()));
        auto store = TRY(open_drive_store(database, key.identity));
        // A drive that has synced never gets its folder made anew: against its synced tree an
        // empty folder reads as every item deleted here, which its runner would carry out on the
        // service. The runner reports the folder missing instead, until the user puts it back.
        if (!TRY(store.drive_folder()).has_synced_items)
            TRY(create_folders(binding.folder));
        std::unique_ptr<DriveThreads> threads;
        try {
            // The configuration and the store move into the runner, so neither may be used below
            // this line; the database path and the binding are still at hand for the insert.
            threads = start_drive(std::move(config), std::move(store), api, worker_status_callback(namespace_text, generation), paused);
        } catch (std::system_error const& error) {
            return fail(CoreError::io(error.code()));
        }
        // Without a watcher the drive still syncs, on its periodic rescans.
        std::unique_ptr<FsWatcher> watcher;
        // The watcher reports to the runner through its sender, so it can only be made after the
        // threads have started.
        if (auto made = watch_binding_folder(threads->sender, namespace_text); made && (*made)->watch(binding.folder))
            watcher = std::move(*made);
        m_probe->pass_inserting(false);
        // On refusal the temporary worker, with its threads and watcher, is destroyed here, and
        // the pass ends because its generation is over.
        if (!m_table.insert_full_sync_worker(namespace_text, generation,
                FullSyncWorker { WorkerHandle(std::move(threads)), std::move(watcher), database, binding.folder }))
            return {};
    }

    // Left alone during a migration, which handles the roots itself. In full sync no list is
    // passed, so leftover roots go as well. The early returns above skip this step, since their
    // list of active roots would be incomplete.
    if (!migration && platform)
        prune_sync_roots(*this, on_demand_used ? std::optional(active_roots) : std::nullopt);
    m_controls.start_stream_cache();
    return {};
}

}
