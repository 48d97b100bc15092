// The user's controls over syncing that are not tied to one drive: pause, limits, the mode and
// its cache limit, overlays, notifications and new team drives.

#include "desktop/sync/controls.h"

#include "core/stream/hydrate.h"
#include "desktop/provider/stream_cache.h"
#include "desktop/sync/json_text.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/sync_service.h"

namespace drive {

// The two optional values are written as null instead of being left out, so the object carries the
// same seven keys whether or not a switch is pending or a limit is set.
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

// Both values are checked before either is used, so one bad value refuses the pair: 1000 with -1
// fails although 1000 alone would pass. Both ends of the range are allowed.
Result<Limits> validate_limits(int64_t upload, int64_t download)
{
    auto valid = [](int64_t limit) { return limit >= 0 && limit <= Limiter::largest_limit; };
    if (!valid(upload) || !valid(download))
        return fail(CoreError::invalid_value("invalid bandwidth limit"));
    return Limits { upload, download };
}

void SyncControls::set_paused(bool paused)
{
    // The limiter is switched first, so a transfer asking for a grant while pausing is refused
    // even before its worker hears of the pause.
    m_service.m_env.limiter->set_paused(paused);
    {
        // This block ends the hold on the settings before the workers are told and the status goes
        // out, so neither happens under the settings' lock.
        auto held = m_service.m_settings.hold();
        held->paused = paused;
        // Memory and the limiter keep the new value; the next successful save writes it.
        (void)held.save();
    }
    m_service.m_table.broadcast(paused ? ControlCommand::Pause : ControlCommand::Resume);
    m_service.emit_status();
}

bool SyncControls::is_paused() const
{
    auto held = m_service.m_settings.hold();
    return held->paused;
}

Limits SyncControls::bandwidth() const
{
    auto held = m_service.m_settings.hold();
    return held->bandwidth;
}

Result<void> SyncControls::set_bandwidth(int64_t upload, int64_t download)
{
    // An out-of-range pair returns here, before the lock is taken or anything is changed.
    auto limits = TRY(validate_limits(upload, download));
    // Held until the limiter has its new values too, so two changes at once cannot leave the
    // settings with one pair and the limiter with the other.
    auto held = m_service.m_settings.hold();
    // Saved before it is adopted: a limit that cannot be saved is not applied either.
    auto changed = *held;
    // Only the copy is edited, so a failing save returns with the old limits still in memory. The
    // other setters here change the held settings first and keep the new value after a failure.
    changed.bandwidth = limits;
    TRY(save_sync_config(changed, m_service.m_settings.path()));
    *held = std::move(changed);
    return m_service.m_env.limiter->set_limits(upload, download);
}

Result<void> SyncControls::set_streaming(bool enabled, bool keep_copy)
{
    // Only switching on depends on the platform; a request for full sync goes through without
    // asking it.
    if (enabled && !m_service.m_env.sync_roots->is_available())
        return fail(CoreError::invalid_value("streaming unavailable"));
    {
        auto held = m_service.m_settings.hold();
        // A request for the current mode matters only while a switch is pending. With streaming
        // off and { true, true } pending, a request for off replaces it with { false, false };
        // with nothing pending, the same request records nothing. The mode itself is not changed
        // here.
        if (enabled != held->streaming || held->migration)
            held->migration = Migration { enabled, keep_copy };
        // A migration recorded here stays in memory when the save fails.
        TRY(held.save());
    }
    m_service.emit_status();
    m_service.start_migration();
    return {};
}

StreamingInfo SyncControls::streaming_info() const
{
    StreamingInfo info;
    {
        // Settings, providers and status rows are read one after another, not under one common
        // lock, so the figures may belong to slightly different moments.
        auto held = m_service.m_settings.hold();
        info.enabled = held->streaming;
        if (held->migration)
            info.migrating = held->migration->streaming;
        info.cache_limit = held->stream_cache_bytes;
    }
    auto providers = m_service.m_env.providers->list();
    {
        auto table = m_service.m_table.hold();
        for (auto const& [id, row] : table->statuses)
            info.waiting += row.status.pending; // unsigned: wraps around
    }
    info.supported = m_service.m_env.sync_roots->is_available();
    // Downloaded content is counted by the on-demand stores of the registered providers; a store
    // that cannot be read counts nothing.
    info.cache_bytes = 0;
    // Runs after both locks are released, so reading the stores holds up neither the settings nor
    // the table. Entries without a store are skipped.
    for (auto const& provider : providers) {
        if (provider && provider->store)
            info.cache_bytes = saturating_add(info.cache_bytes, drive::cache_bytes(*provider->store).value_or(0));
    }
    return info;
}

Result<void> SyncControls::set_stream_cache(std::optional<int64_t> limit)
{
    if (limit && *limit < 0)
        return fail(CoreError::invalid_value("cache limit"));
    {
        // The hold must end with this block, because start_stream_cache takes it again to read the
        // limit.
        auto held = m_service.m_settings.hold();
        held->stream_cache_bytes = limit;
        TRY(held.save());
    }
    start_stream_cache();
    return {};
}

void SyncControls::start_stream_cache()
{
    std::optional<int64_t> limit;
    {
        auto held = m_service.m_settings.hold();
        limit = held->stream_cache_bytes;
    }
    // Zero is a limit like any other and starts a run; only a missing limit stops here.
    if (!limit)
        return;
    // The thread is detached, so it shares ownership of the service to keep it alive until the
    // trim ends. The limit is copied in: a later change does not affect a run already started.
    auto self = m_service.shared_from_this();
    // Not started: the next change of the limit or the next pass tries again.
    (void)spawn_detached("stream-cache", [self, limit = *limit] {
        self->m_probe->stream_cache_began(limit);
        enforce_stream_cache(*self->m_env.providers, *self->m_env.sync_roots, *self->m_env.app, limit);
    });
}

bool SyncControls::overlays() const
{
    auto held = m_service.m_settings.hold();
    return held->overlays;
}

Result<void> SyncControls::set_overlays(bool enabled)
{
    // The new value stays in memory when the save fails; the caller gets the error.
    auto held = m_service.m_settings.hold();
    held->overlays = enabled;
    return held.save();
}

Switches SyncControls::notifications() const
{
    auto held = m_service.m_settings.hold();
    return held->notifications;
}

Result<void> SyncControls::set_notifications(Switches switches)
{
    auto held = m_service.m_settings.hold();
    held->notifications = switches;
    return held.save();
}

Result<void> SyncControls::set_sync_new_team_drives(bool enabled)
{
    {
        // A failed save returns from inside this block, so no status is emitted for it, though the
        // value has already changed in memory.
        auto held = m_service.m_settings.hold();
        held->sync_new_team_drives = enabled;
        TRY(held.save());
    }
    m_service.emit_status();
    return {};
}

std::optional<std::string> SyncControls::drive_folder(std::string const& namespace_id) const
{
    auto table = m_service.m_table.hold();
    // A row with an empty folder is answered like a missing row. The folder is copied while the
    // table is held, so the caller may keep it after the row changes.
    auto found = table->statuses.find(namespace_id);
    if (found == table->statuses.end() || found->second.status.folder.empty())
        return std::nullopt;
    return found->second.status.folder;
}

}
