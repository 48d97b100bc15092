// The tray and notification costs: drawing a picture, a status publication that changes nothing
// against one that rebuilds the menu (on the real GTK tray under a private Xvfb display), and the
// notification listeners with 100 drives of 50 errors each.

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>

#include <gtk/gtk.h>

#include "bench/paired_timing.h"
#include "desktop/platform/host/gtk_host.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/tray.h"
#include "tests/support/desktop_session.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_shell_services.h"

namespace drive {
namespace {

void BM_RenderTrayIcon(benchmark::State& state)
{
    auto kind = static_cast<TrayIconKind>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(render_tray_icon(kind, 32));
}
BENCHMARK(BM_RenderTrayIcon)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

TrayLabels bench_labels()
{
    TrayLabels labels;
    labels.tooltip = "Tarvik Drive";
    labels.stats = "Today: \u2191 {up} \u00b7 \u2193 {down}";
    labels.synced = "Up to date";
    labels.syncing = "Syncing";
    labels.folder = "{name}: {state}";
    labels.pause = "Pause";
    labels.quit = "Quit";
    labels.conflicts = "Review conflicts ({count})";
    labels.refused = "Refused files ({count})";
    return labels;
}

SyncStatusView drives(size_t count, size_t errors, int variant)
{
    SyncStatusView status;
    status.state = "syncing";
    for (size_t i = 0; i < count; ++i) {
        DriveStatusView drive;
        drive.namespace_id = "00000000-0000-7000-8000-" + std::to_string(100000000000 + i);
        drive.organization_name = "Acme";
        drive.kind = "team";
        drive.folder = "/home/u/Tarvik Drive/Drive " + std::to_string(i);
        drive.state = (i == 0 && variant % 2 == 1) ? "syncing" : "up_to_date";
        drive.total_conflicts = 3;
        drive.today_upload_bytes = 1 << 20;
        for (size_t e = 0; e < errors; ++e)
            drive.errors.push_back({ "folder/file " + std::to_string(e), "too_large" });
        status.namespaces.push_back(std::move(drive));
    }
    return status;
}

// The real tray: GTK and the status item, under a display of the benchmark's own.
struct GtkTray {
    GtkTray()
    {
        for (auto const& [name, value] : session.environment())
            ::setenv(name.c_str(), value.c_str(), 1);
        gtk_init(nullptr, nullptr);
        host = std::make_unique<GtkHost>(std::vector<std::string> { "shell_bench" }, GtkHostSettings {});
        tray = std::make_shared<TrayState>();
        host->states().manage(tray);
        (void)create_tray(*host);
        std::lock_guard lock(tray->lock);
        tray->labels = bench_labels();
    }
    void publish(SyncStatusView const& status)
    {
        rebuild_tray(*tray, *host, status, std::nullopt);
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
    }

    test::DesktopSession session;
    std::unique_ptr<GtkHost> host;
    std::shared_ptr<TrayState> tray;
};

// Baseline: a publication whose view differs (the menu is rebuilt). Subject: the same status
// again (nothing is rebuilt). The ratio is the subject's share of the baseline's cost.
void BM_TrayPublicationUnchangedVersusRebuild(benchmark::State& state)
{
    static GtkTray gtk;
    auto first = drives(100, 2, 0);
    auto second = drives(100, 2, 1);
    int turn = 0;
    auto times = bench::run_in_turn(
        state, [&] { gtk.publish(++turn % 2 ? first : second); }, [&] { gtk.publish(turn % 2 ? first : second); });
    state.counters["rebuild_us"] = times.baseline / double(state.iterations()) * 1e6;
    state.counters["unchanged_us"] = times.subject / double(state.iterations()) * 1e6;
    state.counters["ratio"] = times.subject / times.baseline;
}
BENCHMARK(BM_TrayPublicationUnchangedVersusRebuild)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// Both notification listeners for one publication that raises nothing new (the common case),
// 100 drives of 50 errors each.
void BM_NotificationListeners(benchmark::State& state)
{
    test::FakeHost host;
    test::FakeShellServices services;
    NotificationState notifications;
    auto status = drives(100, 50, 0);
    on_sync_status_notify(host, services, notifications, status); // the baseline of every drive
    for (auto _ : state) {
        on_sync_status_notify(host, services, notifications, status);
        on_update_status_notify(host, services, notifications, std::nullopt);
    }
}
BENCHMARK(BM_NotificationListeners)->Unit(benchmark::kMicrosecond);

}
}
