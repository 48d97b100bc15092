#pragma once

// A full-sync drive's runner: the record its thread owns and the commands it obeys. Everything
// here runs on the runner thread; other threads reach it only through the command channel, the
// drive's stop token, the shared cursor and the status callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/api/api_client.h"
#include "core/engine/engine.h"
#include "core/manifest/local_root.h"
#include "core/runner/control_channel.h"
#include "core/runner/error_class.h"
#include "core/runner/op_block.h"
#include "core/runner/problems.h"
#include "core/runner/runner_config.h"
#include "core/runner/runner_status.h"
#include "core/runner/status_publisher.h"
#include "core/store/store.h"

namespace drive {

// What the sync service hands a drive's runner thread.
struct RunnerInputs {
    RunnerConfig config;
    Store store;
    std::shared_ptr<ApiClient> api;
    CommandReceiver commands;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor; // -1 until the runner publishes a cursor
    std::shared_ptr<StatusCallback> status_callback;
    // The drive's stop, shared with its watcher and its transfers: once it fires every wait of
    // the runner ends and every request of the drive is cancelled.
    std::stop_token stop;
    bool initially_paused = false;
};

using Clock = std::chrono::steady_clock;

// What commands ask for and the cycle carries out; runner thread only.
struct RunnerFlags {
    bool paused_by_user = false;
    bool dirty = true;               // scan the folder before the next plan
    bool retry_now = false;          // make waiting ops due at the next cycle
    bool force_refresh = false;      // refetch the remote tree at the next cycle
    bool force_conflicts_poll = true; // ask for the conflict list after the next cycle
};

// When the cycle last did its periodic work, and the current back-off; runner thread only.
struct CycleTimes {
    std::optional<Clock::time_point> last_full_scan;
    std::optional<Clock::time_point> last_remote_refresh;
    std::optional<Clock::time_point> last_conflicts_poll;
    std::chrono::milliseconds backoff { 1000 };
};

// The service's conflicts and the conflict copies this runner made; runner thread only.
struct ConflictMarks {
    std::set<Uuid> ids;
    uint32_t made = 0;
};

// Queued work that cannot run while its items stand as they are; runner thread only.
struct StuckWork {
    // Each has a problem, and its ops count as blocked, not pending, until an op of the node is
    // applied or the node's ops leave the queue.
    std::set<Uuid> nodes;
    uint32_t queued = 0; // their ops in the queue at the last count
    // Items the service's tree does not reach (kept here as they are) that hold changes made
    // here: blocked with them, as of the last cycle.
    uint32_t cut_off = 0;
};

class Runner {
    // The runner's own stop: fired by the drive's stop token, a Stop command or a closed
    // channel. The runner's client carries it, so a stop also cancels the requests in flight.
    struct ForwardStop {
        std::stop_source target;
        void operator()() { target.request_stop(); }
    };
    std::stop_source m_stop;
    std::stop_callback<ForwardStop> m_forward_stop;

public:
    explicit Runner(RunnerInputs inputs);
    Runner(Runner const&) = delete;
    Runner& operator=(Runner const&) = delete;

    Uuid namespace_id() const { return config.identity.namespace_id; }
    // The engine; the thread ends with a fatal error should it be asked for after removal.
    Engine& live_engine();

    bool stopping() const { return m_stop.stop_requested(); }
    void request_stop() { m_stop.request_stop(); }
    std::stop_token stop_token() const { return m_stop.get_token(); }

    DriveFacts facts() const;

    RunnerConfig const config;
    LocalRoot const local_root;
    std::shared_ptr<ApiClient> const api;
    CommandReceiver commands;
    std::shared_ptr<std::atomic<int64_t>> const shared_cursor;
    std::optional<Engine> engine; // absent only after the drive was removed
    RunnerFlags flags;
    CycleTimes times;
    RunnerBlocks blocks;
    Problems problems;
    StuckWork stuck;
    // Downloads in flight when the previous run ended: their files may have reached their
    // places without a record. Settled by the scans that follow, then dropped.
    std::vector<PendingOp> interrupted_downloads;
    // Uploads in flight when the previous run ended: the service may hold their revisions
    // without a record here. Settled by the next refresh of the remote tree, then dropped.
    std::vector<PendingOp> interrupted_uploads;
    ConflictMarks conflicts;
    StatusPublisher publisher;
    // While the drive's folder is missing: the text the drive's error shows. Runner thread only.
    std::optional<std::string> missing_folder;
};

// The problem of a missing folder stands at the drive's own path.
inline constexpr char const* missing_folder_path = "";

// Waits for a command at most `timeout` and handles it and every command queued behind it.
// False: the runner must end (checked before the wait, and the wait ends the moment it must).
bool wait_for_command(Runner& runner, std::chrono::milliseconds timeout);
// False: the runner must end.
bool handle_command(Runner& runner, ControlCommand command);
// Handles every queued command without waiting, as the cycle does between ops: a LocalChange
// only marks the folder dirty, a Stop or Pause takes effect at the next op.
void drain_commands(Runner& runner);

void publish_status(Runner& runner, SyncState state, SyncReason reason, std::optional<std::string> message = std::nullopt);
// Shows `message` for `path` in the status and the file-status model.
void post_notice(Runner& runner, std::string const& path, std::string const& message);
// Hands the file-status model the states of the drive's queued work; only with an overlay.
void refresh_overlay_status(Runner& runner);
// Records a complete sync at `now` unless the stored one is less than a minute older.
Result<void> bump_last_full_sync(Engine& engine, int64_t now);

}
