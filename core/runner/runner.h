#pragma once

// A full-sync drive's runner: the record its thread owns, the commands it obeys and the status it
// publishes. Everything here runs on the runner thread; other threads reach it only through the
// command channel, the stop flag, the shared cursor and the status callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/api/api_client.h"
#include "core/engine/engine.h"
#include "core/executor/cache_accounting.h"
#include "core/manifest/local_root.h"
#include "core/executor/transfer_registry.h"
#include "core/overlay/overlay.h"
#include "core/runner/control_channel.h"
#include "core/runner/error_class.h"
#include "core/runner/runner_status.h"
#include "core/store/store.h"

namespace drive {

struct Runner;

// Durations of the runner's waits. The defaults are the product's; tests shorten the collection
// window of local-change notices.
struct RunnerTimings {
    std::chrono::milliseconds local_change_quiet { 1000 };  // notices end after this much silence
    std::chrono::milliseconds local_change_window { 5000 }; // ... or this long after the first
    std::chrono::milliseconds dirty_wait { 2500 };          // idle wait while a rescan is due
    uint32_t long_poll_seconds = 60;                        // the remote watcher's wait per request
};

struct RunnerConfig {
    StoreIdentity identity;
    std::filesystem::path store_path;
    std::filesystem::path folder;
    std::string device_name;
    std::string organization_id;
    std::string organization_name;
    std::string kind;
    std::optional<std::string> drive_name;
    std::shared_ptr<CacheAccounting> cache_accounting;
    std::shared_ptr<TransferRegistry> transfer_registry;
    std::shared_ptr<Overlay> overlay;
    uint8_t mode = 0;
    RunnerTimings timings;
};

using StatusCallback = std::function<void(RunnerStatus const&)>;

struct RunnerInputs {
    RunnerConfig config;
    Store store;
    std::shared_ptr<ApiClient> api;
    CommandReceiver commands;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::shared_ptr<StatusCallback> status_callback;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    bool initially_paused = false;
};

using Clock = std::chrono::steady_clock;

struct Runner {
    explicit Runner(RunnerInputs inputs);
    Runner(Runner const&) = delete;
    Runner& operator=(Runner const&) = delete;

    Uuid namespace_id() const { return config.identity.namespace_id; }
    // The engine; the thread ends with a fatal error should it be asked for after removal.
    Engine& live_engine();

    std::optional<int64_t> read_only_until;
    RunnerStatus status;
    CommandReceiver commands;
    RunnerConfig config;
    LocalRoot local_root;
    std::shared_ptr<ApiClient> api;
    std::optional<Engine> engine;
    std::chrono::milliseconds backoff { 1000 };
    std::optional<Clock::time_point> last_full_scan;
    std::optional<Clock::time_point> last_remote_refresh;
    std::optional<Clock::time_point> last_conflicts_poll;
    SyncReason uploads_paused_reason = SyncReason::None;
    int64_t uploads_paused_until = 0;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<StatusCallback> status_callback;
    std::map<std::string, StatusItem> problems;
    std::set<Uuid> conflict_ids;
    uint32_t conflicts_made = 0;
    bool paused_by_user = false;
    bool dirty = true;
    bool retry_now = false;
    bool stopping = false;
    bool force_refresh = false;
    bool force_conflicts_poll = true;
};

// False: the runner must end.
bool wait_for_command(Runner& runner, std::chrono::milliseconds timeout);
bool handle_command(Runner& runner, ControlCommand command);

void publish_status(Runner& runner, SyncState state, SyncReason reason, std::optional<std::string> message = std::nullopt);
void post_notice(Runner& runner, std::string const& path, std::string const& message);
// Hands the file-status model the states of the drive's queued work; only with an overlay.
void refresh_overlay_status(Runner& runner);
// Sets (or, with none, clears) one path's issue in the file-status model; only with an overlay.
void record_overlay_issue(Runner& runner, std::string const& path, std::optional<OverlayState> state, WriteSet const& write_set);
// Records a complete sync at `now` unless the stored one is less than a minute older.
Result<void> bump_last_full_sync(Engine& engine, int64_t now);

bool uploads_paused(Runner const& runner);
bool read_only(Runner const& runner);
void lift_blocks(Runner& runner);

}
