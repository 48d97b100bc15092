// The remote wipe, run by the sync service from the stage its marker records.

#include "desktop/sync/device_wipe.h"

#include <thread>
#include <unistd.h>

#include "core/api/account.h"
#include "desktop/session/remote_wipe.h"
#include "desktop/session/session_records.h"
#include "desktop/sync/reconcile.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/sync_service.h"

namespace drive {

namespace {

// The pause between two attempts to report "done"; its length comes from the service's timings.
void wait(SyncService const& service) { std::this_thread::sleep_for(service.environment().timings.wipe_retry); }

}

// Makes a single attempt. Having no transport and having the status refused both come back as an
// error, and the caller decides whether to go on or try again.
Result<void> acknowledge_wipe(SyncService& service, std::string_view server, std::string_view refresh_token,
    std::string_view status)
{
    auto transport = TRY(service.service_transport(false));
    return acknowledge_device_wipe(*transport, server, refresh_token, status);
}

void reset_providers(SyncService& service)
{
    // A failed removal is ignored, so one provider does not keep the rest registered.
    for (auto const& provider : service.environment().providers->list())
        (void)service.environment().providers->remove(provider->root_key);
    if (service.environment().sync_roots->is_available())
        prune_sync_roots(service, std::nullopt);
}

void start_device_wipe(std::shared_ptr<SyncService> service)
{
    // Setting and testing the flag is one step, so of two callers at the same moment only one
    // starts a thread.
    if (service->wipe_running().exchange(true))
        return;
    // The thread shares ownership of the service, which therefore outlives the wipe. The flag is
    // cleared after whichever return execute_device_wipe takes.
    bool started = spawn_detached("device-wipe", [service] {
        service->probe().device_wipe_began();
        execute_device_wipe(*service);
        service->wipe_running().store(false);
    });
    // With no thread to clear the flag, it must be cleared here, or later calls would return
    // without starting a wipe.
    if (!started)
        service->wipe_running().store(false);
}

void execute_device_wipe(SyncService& service)
{
    auto const& data_folder = service.environment().data_dir;
    // The marker is what makes a wipe due and tells where to resume; without one nothing is
    // stopped or deleted.
    auto marker = read_wipe_marker(data_folder);
    if (!marker)
        return;
    // Every worker has stopped before anything is deleted.
    service.stop_all(SyncReason::DeviceWiped);

    // A failure here does not hold up the deletion. The stage simply is not advanced at this
    // point.
    if (marker->stage == WipeStage::Started && acknowledge_wipe(service, marker->server, marker->refresh_token, "acknowledged"))
        (void)advance_wipe_stage(*marker, data_folder, WipeStage::Acknowledged);

    // A run that resumes at Deleted skips the removal and goes straight to reporting "done".
    if (marker->stage != WipeStage::Deleted) {
        reset_providers(service);
        std::vector<std::filesystem::path> folders;
        // The folders must be collected before the settings are reset below, which drops the
        // bindings naming them.
        service.settings().change([&](SyncConfig& settings) {
            for (auto const& binding : settings.bindings) {
                folders.push_back(binding.folder);
                if (binding.copy_folder)
                    folders.push_back(*binding.copy_folder);
            }
        });
        // The file may name folders that memory does not, so both are used; a folder found in both
        // is listed once.
        for (auto& folder : binding_folders_from_file(data_folder)) {
            if (!contains_path(folders, folder))
                folders.push_back(std::move(folder));
        }
        // The defaults are not saved: sync.json goes with the rest of the data.
        service.settings().change([](SyncConfig& settings) { settings = SyncConfig {}; });
        auto home = service.environment().base_folder.parent_path();
        auto drives = remove_sync_data(data_folder, folders, home);
        auto providers = remove_paths({ service.environment().providers->group_container() / "Provider" });
        if (service.environment().app->has_main_window() && clear_webview_cache(*service.environment().app, service.environment().timings.web_view_clear))
            emit_native_error(*service.environment().app, "cache.clear");
        // Only when empty: anything the user keeps there stays.
        (void)::rmdir(service.environment().base_folder.c_str());
        // A path that could not be removed is reported but does not stop the wipe, which still
        // moves on to Deleted.
        if (!drives.failed.empty() || !providers.failed.empty())
            emit_native_error(*service.environment().app, "wipe.incomplete");
        (void)advance_wipe_stage(*marker, data_folder, WipeStage::Deleted);
    }

    // There is no upper bound on the attempts: the loop ends when "done" is accepted, when the
    // answer is 401 or 409, or when the marker is gone.
    for (uint64_t attempt = 1;; ++attempt) {
        auto done = acknowledge_wipe(service, marker->server, marker->refresh_token, "done");
        if (done)
            break;
        // The service no longer needs to hear it.
        if (auto const* http = done.error().http_error(); http && (http->status == 401 || http->status == 409))
            break;
        service.probe().wipe_retry_waiting(attempt);
        // The marker is read again after each pause, since it may have been removed meanwhile;
        // then this run ends without touching the session.
        wait(service);
        if (!read_wipe_marker(data_folder))
            return;
    }
    // A sign-in while "done" was out removed the marker at "deleted" and stored a new session;
    // forgetting the session now would wipe that one.
    auto current = read_wipe_marker(data_folder);
    // A marker with another token is treated like a missing one, because it does not belong to the
    // session this run set out to wipe.
    if (!current || current->refresh_token != marker->refresh_token) {
        service.emit_status();
        return;
    }
    // The session is finished last, after the deletion and the report, and only then is the wipe
    // announced.
    service.environment().session->finish_wipe();
    (void)service.environment().app->emit("session://wiped", "{}");
    service.emit_status();
}

}
