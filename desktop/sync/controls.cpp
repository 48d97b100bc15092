// The user's controls over syncing that are not tied to one drive: pause, limits, the mode and
// its cache limit, overlays, notifications and new team drives.

#include "desktop/sync/controls.h"

#include "core/stream/hydrate.h"
#include "desktop/provider/stream_cache.h"
#include "desktop/sync/json_text.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/sync_service.h"

namespace drive {

std::string streaming_info_json(StreamingInfo const& info)
{
    JsonText json;
    json.begin_object();
    json.plain_key("supported");
    json.boolean(info.supported);
    json.plain_key("bundled");
    json.boolean(info.bundled);
    json.plain_key("enabled");
    json.boolean(info.enabled);
    json.plain_key("migrating");
    if (info.migrating)
        json.boolean(*info.migrating);
    else
        json.null();
    json.plain_key("cacheBytes");
    json.number(info.cache_bytes);
    json.plain_key("cacheLimit");
    if (info.cache_limit)
        json.number(*info.cache_limit);
    else
        json.null();
    json.plain_key("waiting");
    json.number(info.waiting);
    json.end_object();
    return json.take();
}

std::string overlays_json(bool enabled)
{
    return enabled ? R"({"enabled":true,"supported":false})" : R"({"enabled":false,"supported":false})";
}

Result<Limits> validate_limits(int64_t upload, int64_t download)
{
    auto valid = [](int64_t limit) { return limit >= 0 && limit <= Limiter::largest_limit; };
    if (!valid(upload) || !valid(download))
        return fail(CoreError::invalid_value("invalid bandwidth limit"));
    return Limits { upload, download };
}

void SyncService::set_paused(bool paused)
{
    m_limiter->set_paused(paused);
    {
        std::lock_guard guard(m_config_lock);
        m_config.paused = paused;
        // Memory and the limiter keep the new value; the next successful save writes it.
        (void)save_settings_locked();
    }
    broadcast(paused ? ControlCommand::Pause : ControlCommand::Resume);
    emit_status();
}

bool SyncService::is_paused() const
{
    std::lock_guard guard(m_config_lock);
    return m_config.paused;
}

Limits SyncService::bandwidth() const
{
    std::lock_guard guard(m_config_lock);
    return m_config.bandwidth;
}

Result<void> SyncService::set_bandwidth(int64_t upload, int64_t download)
{
    auto limits = TRY(validate_limits(upload, download));
    std::lock_guard guard(m_config_lock);
    // Saved before it is adopted: a limit that cannot be saved is not applied either.
    auto changed = m_config;
    changed.bandwidth = limits;
    TRY(save_sync_config(changed, m_config_path));
    m_config = std::move(changed);
    return m_limiter->set_limits(upload, download);
}

Result<void> SyncService::set_streaming(bool enabled, bool keep_copy)
{
    if (enabled && !m_sync_roots->is_available())
        return fail(CoreError::invalid_value("streaming unavailable"));
    {
        std::lock_guard guard(m_config_lock);
        if (enabled != m_config.streaming || m_config.migration)
            m_config.migration = Migration { enabled, keep_copy };
        // A migration recorded here stays in memory when the save fails.
        TRY(save_settings_locked());
    }
    emit_status();
    start_migration();
    return {};
}

StreamingInfo SyncService::streaming_info() const
{
    StreamingInfo info;
    {
        std::lock_guard guard(m_config_lock);
        info.enabled = m_config.streaming;
        if (m_config.migration)
            info.migrating = m_config.migration->streaming;
        info.cache_limit = m_config.stream_cache_bytes;
    }
    auto providers = m_providers->list();
    {
        std::lock_guard guard(m_state_lock);
        for (auto const& [id, row] : m_state.statuses)
            info.waiting += row.status.pending; // unsigned: wraps around
    }
    info.supported = m_sync_roots->is_available();
    // Downloaded content is counted by the on-demand stores of the registered providers; a store
    // that cannot be read counts nothing.
    info.cache_bytes = 0;
    for (auto const& provider : providers) {
        if (provider && provider->store)
            info.cache_bytes = saturating_add(info.cache_bytes, drive::cache_bytes(*provider->store).value_or(0));
    }
    return info;
}

Result<void> SyncService::set_stream_cache(std::optional<int64_t> limit)
{
    if (limit && *limit < 0)
        return fail(CoreError::invalid_value("cache limit"));
    {
        std::lock_guard guard(m_config_lock);
        m_config.stream_cache_bytes = limit;
        TRY(save_settings_locked());
    }
    start_stream_cache();
    return {};
}

void SyncService::start_stream_cache()
{
    std::optional<int64_t> limit;
    {
        std::lock_guard guard(m_config_lock);
        limit = m_config.stream_cache_bytes;
    }
    if (!limit)
        return;
    auto self = shared_from_this();
    // Not started: the next change of the limit or the next pass tries again.
    (void)spawn_detached("stream-cache", [self, limit = *limit] {
        self->reach("stream-cache", uint64_t(limit));
        enforce_stream_cache(*self->m_providers, *self->m_sync_roots, *self->m_app, limit);
    });
}

bool SyncService::overlays() const
{
    std::lock_guard guard(m_config_lock);
    return m_config.overlays;
}

Result<void> SyncService::set_overlays(bool enabled)
{
    std::lock_guard guard(m_config_lock);
    m_config.overlays = enabled;
    return save_settings_locked();
}

Switches SyncService::notifications() const
{
    std::lock_guard guard(m_config_lock);
    return m_config.notifications;
}

Result<void> SyncService::set_notifications(Switches switches)
{
    std::lock_guard guard(m_config_lock);
    m_config.notifications = switches;
    return save_settings_locked();
}

Result<void> SyncService::set_sync_new_team_drives(bool enabled)
{
    {
        std::lock_guard guard(m_config_lock);
        m_config.sync_new_team_drives = enabled;
        TRY(save_settings_locked());
    }
    emit_status();
    return {};
}

std::optional<std::string> SyncService::drive_folder(std::string const& namespace_id) const
{
    std::lock_guard guard(m_state_lock);
    auto found = m_state.statuses.find(namespace_id);
    if (found == m_state.statuses.end() || found->second.status.folder.empty())
        return std::nullopt;
    return found->second.status.folder;
}

}
