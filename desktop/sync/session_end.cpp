#include "desktop/sync/session_end.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "desktop/session/session_store.h"
#include "desktop/sync/device_wipe.h"
#include "desktop/sync/json_text.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/sync_service.h"

namespace drive {

namespace {

// How often, 20 ms apart, the end-of-session check looks for the reporting workers to have
// ended before it asks for a pass anyway.
constexpr int reporter_end_looks = 500;

}

namespace commands {

CommandReply session_store(SessionStore& session, SyncService& service, WebSession const& web_session)
{
    if (auto stored = session.store(web_session); !stored)
        return std::unexpected(stored.error().to_string());
    service.start();
    return "null";
}

}

std::function<void(std::string const& reason)> on_session_ended(std::weak_ptr<SyncService> service)
{
    return [service = std::move(service)](std::string const& reason) {
        auto alive = service.lock();
        if (!alive)
            return;
        if (!spawn_detached("", [alive, reason] { handle_session_ended(alive, reason); }))
            fatal_error("failed to spawn thread");
    };
}

void handle_session_ended(std::shared_ptr<SyncService> service, std::string const& reason)
{
    auto status_reason = reason == end_reason_account_suspended ? SyncReason::AccountSuspended
        : reason == end_reason_device_wipe                      ? SyncReason::DeviceWiped
                                                                : SyncReason::DeviceRevoked;
    service->stop_all(status_reason);
    JsonText json;
    json.begin_object();
    json.plain_key("reason");
    json.string(reason);
    json.end_object();
    (void)service->environment().app->emit("session://signed-out", json.text());
    if (reason == end_reason_device_wipe)
        start_device_wipe(service);
}

void SyncService::check_signed_out_report()
{
    // Reports of several workers are checked one after the other: the first ends the session,
    // the others find none.
    std::lock_guard guard(m_end_session_lock);
    auto& session = *m_env.session;
    if (!session.has())
        return;
    // A worker reports signed_out for any refused token, and "device_wipe" deletes every drive
    // folder: the service says first whether this session really ended, and why.
    auto token = session.cached_access_token().value_or(std::string());
    if (!token.empty()) {
        if (auto transport = service_transport(false)) {
            if (auto code = probe_end_reason(**transport, session.api_base(), token)) {
                session.end(*code);
                return;
            }
        }
    }
    // A refused refresh ends the session inside the session store.
    (void)session.refresh(token);
    if (!session.has())
        return;
    // The session goes on. The workers that reported signed_out end right after their report;
    // once they have, a pass starts them again (a pass leaves a worker alone while it runs).
    auto reporters_running = [&] {
        return m_table.read([](ServiceState const& state) {
            auto running = [&](std::string const& id, WorkerHandle const& handle) {
                auto row = state.statuses.find(id);
                return !handle.ended() && row != state.statuses.end() && row->second.status.state == SyncState::SignedOut;
            };
            return std::any_of(state.full_workers.begin(), state.full_workers.end(), [&](auto const& entry) { return running(entry.first, entry.second.handle); })
                || std::any_of(state.stream_workers.begin(), state.stream_workers.end(),
                    [&](auto const& entry) { return running(entry.first, entry.second.handle); });
        });
    };
    for (int look = 0; look < reporter_end_looks && reporters_running(); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refresh();
}

}
