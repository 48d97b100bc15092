#pragma once

// A probe that names each moment of the sync service by a short text and hands it, with its
// value, to one function: tests written as "hold the thread at this point" stay one lambda.
//   manager (value: its generation), sync-refresh, sync-refresh-end, sync-remove,
//   sync-remove-stopped, end-session (value: the reason byte), stream-cache (value: the limit),
//   pass-insert (1 on-demand, 0 full sync), migration-convert, device-wipe, wipe-retry (value:
//   the attempt).

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "desktop/sync/service_probe.h"

namespace drive {

using PointFunction = std::function<void(std::string_view point, uint64_t value)>;

class PointProbe final : public ServiceProbe {
public:
    explicit PointProbe(PointFunction at) : m_at(std::move(at)) { }

    void manager_woke(uint64_t generation) override { m_at("manager", generation); }
    void refresh_began() override { m_at("sync-refresh", 0); }
    void refresh_ended() override { m_at("sync-refresh-end", 0); }
    void removal_began() override { m_at("sync-remove", 0); }
    void removal_stopped_workers() override { m_at("sync-remove-stopped", 0); }
    void session_end_began(SyncReason reason) override { m_at("end-session", uint64_t(reason)); }
    void stream_cache_began(int64_t limit) override { m_at("stream-cache", uint64_t(limit)); }
    void pass_inserting(bool on_demand) override { m_at("pass-insert", on_demand ? 1 : 0); }
    void migration_converting() override { m_at("migration-convert", 0); }
    void device_wipe_began() override { m_at("device-wipe", 0); }
    void wipe_retry_waiting(uint64_t attempt) override { m_at("wipe-retry", attempt); }

private:
    PointFunction const m_at;
};

inline std::shared_ptr<ServiceProbe> point_probe(PointFunction at) { return std::make_shared<PointProbe>(std::move(at)); }

}
