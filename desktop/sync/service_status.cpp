// The sync service's status table and its publication.

#include <algorithm>

#include "core/store/statistics.h"
#include "core/util/time.h"
#include "desktop/sync/removal_marks.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/sync_service.h"
#include "desktop/sync/text.h"

namespace drive {

SyncStatus SyncService::status() const { return snapshot(nullptr); }

SyncStatus SyncService::snapshot(std::string* joined_rows) const
{
    SyncStatus status;
    SyncReason override_reason = SyncReason::None;
    {
        std::lock_guard guard(m_state_lock);
        status.namespaces.reserve(m_state.statuses.size());
        status.speeds.reserve(m_state.statuses.size());
        if (joined_rows) {
            size_t size = 0;
            for (auto const& [id, row] : m_state.statuses)
                size += row.json.size() + 1;
            joined_rows->reserve(size);
        }
        for (auto const& [id, row] : m_state.statuses) {
            status.namespaces.push_back(row.status);
            if (joined_rows) {
                if (!joined_rows->empty())
                    joined_rows->push_back(',');
                joined_rows->append(row.json);
            }
            // The limiter's lock under the worker lock: the one order these two are taken in.
            status.speeds.emplace_back(id, m_limiter->speeds(id));
        }
        override_reason = m_state.override_reason;
    }
    // Asked before the settings lock: the session store has locks of its own.
    std::optional<std::string> user;
    if (override_reason == SyncReason::None) {
        if (auto identity = m_session->identity())
            user = std::move(identity->user_id);
    }
    auto const& server = m_session->api_base();
    {
        std::lock_guard guard(m_config_lock);
        status.paused = m_config.paused;
        if (user && !user->empty()) {
            bool any = false;
            for (auto const& binding : m_config.bindings) {
                if (binding.server != server || binding.account != *user)
                    continue;
                any = true;
                if (!binding.notice)
                    continue;
                // The rows are in namespace order, as the speeds' keys are.
                auto row = std::lower_bound(status.speeds.begin(), status.speeds.end(), binding.namespace_id,
                    [](auto const& entry, std::string const& id) { return entry.first < id; });
                std::string organization;
                if (row != status.speeds.end() && row->first == binding.namespace_id)
                    organization = status.namespaces[size_t(row - status.speeds.begin())].organization_name;
                status.new_drives.push_back({ binding.namespace_id, std::move(organization), binding.drive_name, binding.enabled });
            }
            status.setup_needed = any
                && std::find(m_config.set_up.begin(), m_config.set_up.end(), Account { server, *user }) == m_config.set_up.end();
        }
        status.streaming = m_config.streaming;
        if (m_config.migration)
            status.migrating = m_config.migration->streaming;
    }
    std::tie(status.state, status.reason) = aggregate_state(status.namespaces, override_reason, status.paused);
    return status;
}

void SyncService::emit_status() const
{
    std::string joined_rows;
    auto status = snapshot(&joined_rows);
    (void)m_app->emit("sync://status", sync_status_json(status, joined_rows));
    std::lock_guard guard(m_listeners_lock);
    for (auto const& listener : m_listeners)
        listener(status);
}

void SyncService::add_listener(StatusListener listener)
{
    std::lock_guard guard(m_listeners_lock);
    m_listeners.push_back(std::move(listener));
}

void SyncService::on_worker_status(std::string const& namespace_id, uint64_t generation, NamespaceStatus const& report)
{
    auto json = namespace_status_json(report);
    bool start_removal = false;
    std::optional<std::filesystem::path> removal_left;
    {
        // One hold for the check and the write: a report can never land after stop_all().
        std::lock_guard guard(m_state_lock);
        if (m_state.generation != generation)
            return;
        auto& row = m_state.statuses[namespace_id];
        row.status = report;
        row.json = std::move(json);
        if (report.cleared)
            start_removal = m_state.removing.insert(namespace_id).second;
        // A removal report with a message is one the runner could not finish.
        if (report.state == SyncState::Removed && report.message) {
            if (auto found = m_state.full_workers.find(namespace_id); found != m_state.full_workers.end()) {
                RunnerConfig left;
                left.store_path = found->second.store_path;
                left.folder = found->second.folder;
                left.mode = DriveMode::Full;
                removal_left = left.store_path;
                m_state.removals_left[namespace_id] = std::move(left);
            }
        }
    }
    auto self = shared_from_this();
    if (start_removal) {
        // Not started: the id stays in the removal set, and nothing else happens.
        (void)spawn_detached("sync-remove", [self, namespace_id] {
            self->reach("sync-remove", 0);
            run_sync_remove(self, namespace_id);
        });
    }
    // Marked before the binding goes: a quit or a crash between the two still leaves one of
    // them saying what is left to do. Without the mark the next start knows nothing of it.
    if (removal_left)
        (void)mark_removal_left(*removal_left);
    if (report.state == SyncState::Removed) {
        auto identity = m_session->identity();
        auto user = identity ? identity->user_id : std::string();
        auto const& server = m_session->api_base();
        std::lock_guard guard(m_config_lock);
        auto erased = std::erase_if(m_config.bindings, [&](Binding const& binding) {
            return binding.server == server && binding.account == user && binding.namespace_id == namespace_id;
        });
        // The binding is gone from memory either way; the next save writes it out.
        if (erased != 0)
            (void)save_settings_locked();
    } else if (report.state == SyncState::SignedOut) {
        auto reason = report.reason;
        if (!spawn_detached("", [self, reason] {
                self->reach("end-session", uint64_t(reason));
                end_session_from_worker(self, reason);
            }))
            fatal_error("end of session thread");
    }
    emit_status();
}

std::shared_ptr<StatusCallback> SyncService::worker_status_callback(std::string const& namespace_id, uint64_t generation)
{
    // Weak: a worker never keeps the service alive.
    std::weak_ptr<SyncService> weak = weak_from_this();
    return std::make_shared<StatusCallback>([weak, namespace_id, generation](RunnerStatus const& report) {
        if (auto service = weak.lock())
            service->on_worker_status(namespace_id, generation, report);
    });
}

NamespaceStatus SyncService::idle_drive_status(Binding const& binding, std::string const& organization_name) const
{
    NamespaceStatus row;
    row.namespace_id = binding.namespace_id;
    row.organization_id = binding.organization_id;
    row.organization_name = organization_name;
    row.kind = binding.kind;
    row.drive_name = binding.drive_name;
    if (binding.kept)
        row.folder = lossy_utf8(binding.folder.native());
    row.state = SyncState::NotSynced;
    row.reason = SyncReason::None;
    if (auto located = store_database_path(binding.account, binding.namespace_id)) {
        if (auto kept = read_kept_stats(located->second, located->first, now_ms()))
            row.stats = *kept;
    }
    return row;
}

}
