// Switching drives between full sync and on-demand mode, and finishing a drive's removal.

#include "desktop/sync/migration.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>

#include "core/store/store.h"
#include "core/util/uuid.h"
#include "desktop/platform/trash.h"
#include "desktop/sync/binding_folders.h"
#include "desktop/sync/drive_key.h"
#include "desktop/sync/reconcile.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/sync_service.h"
#include "desktop/sync/text.h"

namespace drive {

namespace {

constexpr int copy_names = 99;

bool has_entry(std::filesystem::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool is_real_folder(std::filesystem::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Binding* find_binding(SyncConfig& settings, std::string const& server, std::string const& account, std::string const& namespace_id)
{
    for (auto& binding : settings.bindings) {
        if (binding.server == server && binding.account == account && binding.namespace_id == namespace_id)
            return &binding;
    }
    return nullptr;
}

// No drive of the old mode is still working: nothing queued, nothing being uploaded, and not
// starting or syncing. A drive that never reported counts as settled.
bool settled(NamespaceStatus const& row)
{
    return row.pending == 0 && row.uploads == 0 && row.state != SyncState::Starting && row.state != SyncState::Syncing;
}

// The store holds nothing that has not reached the service. A file that cannot be opened as a
// store is only clean when there is no file at all.
bool is_clean(std::filesystem::path const& database)
{
    auto store = Store::open_existing(database);
    if (!store)
        return !has_entry(database);
    auto unsynced = store->has_unsynced_work();
    return unsynced && !*unsynced;
}

// The folder's own name as text, or none for a folder without a name or a parent.
std::optional<std::string> folder_name(std::filesystem::path const& folder)
{
    auto normal = folder.lexically_normal();
    if (!normal.has_filename())
        normal = normal.parent_path();
    auto name = normal.filename();
    if (name.empty() || name == "." || name == ".." || normal.parent_path().empty() || normal == normal.root_path())
        return std::nullopt;
    return lossy_utf8(name.native());
}

}

Result<void> move_to_recycle_bin(std::filesystem::path const& folder) { return move_to_trash(folder); }

std::filesystem::path copy_folder_candidate(std::filesystem::path const& folder, int number)
{
    auto normal = folder.lexically_normal();
    if (!normal.has_filename())
        normal = normal.parent_path();
    auto name = lossy_utf8(normal.filename().native());
    return normal.parent_path() / (number == 1 ? name + " (copy)" : name + " (copy " + std::to_string(number) + ")");
}

std::optional<std::filesystem::path> move_to_copy_folder(std::filesystem::path const& folder)
{
    if (!folder_name(folder))
        return std::nullopt;
    for (int number = 1; number <= copy_names; ++number) {
        auto candidate = copy_folder_candidate(folder, number);
        if (has_entry(candidate))
            continue;
        // Never over a folder that appeared meanwhile: a plain rename replaces an empty one.
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

Result<Binding> finish_drive_removal(SyncConfig& settings, StoreIdentity const& identity, std::filesystem::path const& database,
    std::string const& namespace_id)
{
    auto account = identity.account.to_string();
    TRY(Store::reset(database));
    if (auto* binding = find_binding(settings, identity.server, account, namespace_id))
        (void)remove_clutter_folder(binding->folder);
    auto* binding = find_binding(settings, identity.server, account, namespace_id);
    if (!binding)
        return fail(CoreError::not_found(namespace_id));
    binding->kept = false;
    binding->removing = false;
    return *binding;
}

void SyncService::start_migration()
{
    {
        auto held = m_settings.hold();
        if (!held->migration)
            return;
    }
    {
        auto table = m_table.hold();
        if (table->migrating)
            return;
        table->migrating = true;
    }
    auto self = shared_from_this();
    if (!spawn_detached("sync-migrate", [self] { self->run_sync_migrate(); })) {
        // Not started: the next start or change of mode tries again.
        auto table = m_table.hold();
        table->migrating = false;
    }
}

void SyncService::run_sync_migrate()
{
    run_migration();
    {
        auto table = m_table.hold();
        table->migrating = false;
    }
    emit_status();
    refresh();
}

void SyncService::run_migration()
{
    // The old mode's drives finish what they are doing first; the user sees them do it.
    for (;;) {
        std::optional<Migration> migration;
        {
            auto held = m_settings.hold();
            migration = held->migration;
        }
        if (!migration)
            return;
        bool all_settled = true;
        {
            auto table = m_table.hold();
            auto look = [&](auto const& workers) {
                for (auto const& [id, worker] : workers) {
                    auto row = table->statuses.find(id);
                    if (row != table->statuses.end() && !settled(row->second.status))
                        all_settled = false;
                }
            };
            if (migration->streaming)
                look(table->full_workers);
            else
                look(table->stream_workers);
        }
        if (all_settled)
            break;
        emit_status();
        std::this_thread::sleep_for(m_env.timings.settle_poll);
    }

    // No pass may run while drives are converted, nor after the conversion while the settings
    // still name the old mode: it would start a stopped drive again in that mode, on a store or
    // a folder that is on its way out.
    std::lock_guard pass(m_reconcile_lock);
    std::optional<Migration> migration;
    {
        auto held = m_settings.hold();
        migration = held->migration;
    }
    if (!migration)
        return;
    auto identity = m_env.session->identity();
    if (!identity || identity->user_id.empty())
        return;
    auto const account = identity->user_id;
    auto const& server = m_env.session->api_base();

    if (migration->streaming) {
        std::vector<std::string> ids;
        {
            auto table = m_table.hold();
            for (auto const& [id, worker] : table->full_workers)
                ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        for (auto const& id : ids) {
            stop_workers(id);
            m_probe->migration_converting();
            auto located = store_database_path(account, id);
            if (!located)
                continue;
            // Work that has not reached the service stays where it is, with its folder.
            if (!is_clean(located->second))
                continue;
            (void)Store::reset(located->second);
            std::optional<std::filesystem::path> folder;
            {
                auto held = m_settings.hold();
                if (auto* binding = find_binding(*held, server, account, id))
                    folder = binding->folder;
            }
            bool copy = false;
            std::optional<std::filesystem::path> copy_folder;
            if (folder && is_real_folder(*folder)) {
                bool keep = migration->keep_copy;
                if (!keep && !move_to_recycle_bin(*folder)) {
                    emit_native_error(*m_env.app, "provider.trash");
                    keep = true;
                }
                if (keep) {
                    copy = true;
                    copy_folder = move_to_copy_folder(*folder);
                }
            }
            auto held = m_settings.hold();
            if (auto* binding = find_binding(*held, server, account, id)) {
                binding->copy = copy;
                binding->copy_folder = copy_folder;
                (void)held.save();
            }
        }
    } else {
        std::vector<std::string> ids;
        {
            auto table = m_table.hold();
            for (auto const& [id, worker] : table->stream_workers)
                ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        for (auto const& id : ids) {
            std::optional<std::string> root_key;
            {
                auto table = m_table.hold();
                if (auto found = table->stream_workers.find(id); found != table->stream_workers.end())
                    root_key = found->second.root_key;
            }
            stop_workers(id);
            m_probe->migration_converting();
            if (root_key && m_env.providers->remove(*root_key)) {
                if (auto root = m_env.sync_roots->root_folder(*root_key))
                    (void)m_env.sync_roots->unregister_sync_root(*root_key, *root);
            }
            if (auto key = DriveKey::parse(server, account, id))
                (void)delete_store_files(m_env.data_dir / "stores" / key->stream_store_file_name());
        }
        prune_sync_roots(*this, std::nullopt);
        auto held = m_settings.hold();
        for (auto& binding : held->bindings) {
            if (binding.server == server && binding.account == account) {
                binding.copy = false;
                binding.copy_folder.reset();
            }
        }
        (void)held.save();
    }

    auto held = m_settings.hold();
    held->streaming = migration->streaming;
    held->migration.reset();
    (void)held.save();
}

void SyncService::remove_cleared_drive(std::string const& namespace_id)
{
    auto identity = m_env.session->identity();
    if (!identity || identity->user_id.empty())
        return;
    std::optional<Binding> removed;
    {
        // A pass between the stop and the reset would start the runner again on its store.
        std::lock_guard pass(m_reconcile_lock);
        stop_workers(namespace_id);
        m_probe->removal_stopped_workers();
        auto located = store_database_path(identity->user_id, namespace_id);
        if (!located)
            return;
        auto held = m_settings.hold();
        auto binding = finish_drive_removal(*held, located->first, located->second, namespace_id);
        (void)held.save();
        if (binding)
            removed = std::move(*binding);
    }
    if (removed)
        m_choices.apply_binding(*removed);
    {
        auto table = m_table.hold();
        table->removing.erase(namespace_id);
    }
    emit_status();
}

}
