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
        auto table = m_table.hold();
        status.namespaces.reserve(table->statuses.size());
        status.speeds.reserve(table->statuses.size());
        if (joined_rows) {
            size_t size = 0;
            for (auto const& [id, row] : table->statuses)
                size += row.json.size() + 1;
            joined_rows->reserve(size);
        }
        for (auto const& [id, row] : table->statuses) {
            status.namespaces.push_back(row.status);
            if (joined_rows) {
                if (!joined_rows->empty())
                    joined_rows->push_back(',');
                joined_rows->append(row.json);
            }
            // The limiter's lock under the worker lock: the one order these two are taken in.
            status.speeds.emplace_back(id, m_env.limiter->speeds(id));
        }
        override_reason = table->override_reason;
    }
    // Asked before the settings lock: the session store has locks of its own.
    std::optional<std::string> user;
    if (override_reason == SyncReason::None) {
        if (auto identity = m_env.session->identity())
            user = std::move(identity->user_id);
    }
    auto const& server = m_env.session->api_base();
    {
        auto held = m_settings.hold();
        status.paused = held->paused;
        if (user && !user->empty()) {
            bool any = false;
            for (auto const& binding : held->bindings) {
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
                && std::find(held->set_up.begin(), held->set_up.end(), Account { server, *user }) == held->set_up.end();
        }
        status.streaming = held->streaming;
        if (held->migration)
            status.migrating = held->migration->streaming;
    }
    std::tie(status.state, status.reason) = aggregate_state(status.namespaces, override_reason, status.paused);
    return status;
}

void SyncService::emit_status() const
{
    std::string joined_rows;
    auto status = snapshot(&joined_rows);
    (void)m_env.app->emit("sync://status", sync_status_json(status, joined_rows));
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
        auto table = m_table.hold();
        if (table->generation != generation)
            return;
        auto& row = table->statuses[namespace_id];
        row.status = report;
        row.json = std::move(json);
        if (report.cleared)
            start_removal = table->removing.insert(namespace_id).second;
        // A removal report with a message is one the runner could not finish.
        if (report.state == SyncState::Removed && report.message) {
            if (auto found = table->full_workers.find(namespace_id); found != table->full_workers.end()) {
                RunnerConfig left;
                left.store_path = found->second.store_path;
                left.folder = found->second.folder;
                left.mode = DriveMode::Full;
                removal_left = left.store_path;
                table->removals_left[namespace_id] = std::move(left);
            }
        }
    }
    auto self = shared_from_this();
    if (start_removal) {
        // Not started: the id stays in the removal set, and nothing else happens.
        (void)spawn_detached("sync-remove", [self, namespace_id] {
            self->m_probe->removal_began();
            self->remove_cleared_drive(namespace_id);
        });
    }
    // Marked before the binding goes: a quit or a crash between the two still leaves one of
    // them saying what is left to do. Without the mark the next start knows nothing of it.
    if (removal_left)
        (void)mark_removal_left(*removal_left);
    if (report.state == SyncState::Removed) {
        auto identity = m_env.session->identity();
        auto user = identity ? identity->user_id : std::string();
        auto const& server = m_env.session->api_base();
        auto held = m_settings.hold();
        auto erased = std::erase_if(held->bindings, [&](Binding const& binding) {
            return binding.server == server && binding.account == user && binding.namespace_id == namespace_id;
        });
        // The binding is gone from memory either way; the next save writes it out.
        if (erased != 0)
            (void)held.save();
    } else if (report.state == SyncState::SignedOut) {
        auto reason = report.reason;
        if (!spawn_detached("", [self, reason] {
                self->m_probe->session_end_began(reason);
                self->check_signed_out_report();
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
