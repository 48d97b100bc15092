#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/runner/control_channel.h"
#include "core/runner/runner.h"
#include "core/store/store_identity.h"
#include "core/stream/failure_class.h"
#include "core/stream/stream_status.h"
#include "core/stream/stream_store.h"

// The worker thread of an on-demand drive: it keeps the mirror in line with the service (the
// change feed, or a full re-listing when the mirror is new or its feed position expired), runs
// the queued local changes that are due, and reports the drive's state after every cycle. Other
// threads reach it only through its command channel, the drive's stop, the shared cursor and its
// two callbacks, which run on the worker's thread.
namespace drive {

// Called when a cycle moved the mirror's change position, or ended while the drive's folder
// still lacked changes, so the file manager lists again.
using StreamChangeCallback = std::function<void()>;

// What the worker thread is started with; the worker owns it from then on.
struct StreamWorkerStart {
    CommandReceiver commands;
    StoreIdentity identity; // only the namespace id is used
    std::string organization_id;
    std::string organization_name;
    std::string kind; // "personal" or "team"
    std::string folder;
    std::optional<std::string> drive_name;
    std::shared_ptr<StreamStore> store;
    // Created -1 (not pulled yet); written by the worker after each successful pull, read by the
    // long-poll thread.
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    // The drive's stop: fired by the sync service to stop the drive's threads, and by the worker
    // once the drive is gone on the service. It ends the worker's waits and cancels its requests.
    std::stop_source stop;
    std::shared_ptr<StatusCallback> status_callback;
    std::shared_ptr<StreamChangeCallback> change_callback; // may be null
    bool initially_paused = false;
};

// The worker's state between cycles. Only the worker's thread touches it.
struct StreamWorker {
    explicit StreamWorker(StreamWorkerStart start_record);

    StreamWorkerStart start;
    StreamStatusLabels labels;
    bool paused = false;
    bool offline = false;                      // the last cycle failed as offline; cleared by a good pull
    uint32_t conflicts = 0;                    // conflict copies made while the worker lives
    std::optional<std::string> last_synced_at; // end of the last cycle that left the outbox empty
    // The last report said syncing only because the drive's folder did not show the mirror yet.
    bool awaiting_folder = false;
};

// While the folder lags, the worker looks this often whether it caught up, to report so.
inline constexpr std::chrono::milliseconds folder_check_interval { 250 };

// Whether a folder shows the mirror (StreamStore::shown) and lacks some of its changes: another
// listing generation, or an earlier change.
bool folder_behind(StreamStore& store);

// The thread body: sweeps contents a killed process left on their way into the stage folder
// (sweep_incoming, an hour old) and the staged copies it left to delete (sweep_discarded), reports `starting`, then runs a cycle at once and after each
// wait, until
// command 5, the drive's stop (which also ends a wait or a request at once) or the loss of every
// sender. Commands:
// 0 and 1 only wake it; 2 makes every queued write due; 3 pauses; 4 resumes and makes every
// queued write due. Every command already queued behind the first is taken too before the cycle.
void run_stream_worker(StreamWorkerStart start);

// Acts on one command; false for Stop.
bool handle_stream_command(StreamWorker& worker, ControlCommand command);

// One cycle: pull the service's changes (re-listing when needed), then run the due writes, then
// report: syncing while a write is due, a download runs or the drive's folder does not show
// every change yet (the worker then looks every folder_check_interval during its wait and
// reports again once it does), else up to date. Returns how long to wait for a command before the next cycle: at most 60 s, less when
// a write falls due sooner; 5 s after a database or local file error; the failure's wait after a
// connection or account failure. While paused it only reports paused / user and waits 60 s. A
// drive gone on the service (404) is reported removed / access_removed and fires the drive's stop.
// A cancelled request is no failure: the cycle ends without a report or a write's attempt counted
// (the stop, or the pause that cancelled a transfer, takes over), waiting 5 s when not stopping.
// A secure-connection or protocol failure is reported `error` with its text and waits 15 s.
std::chrono::milliseconds stream_cycle(StreamWorker& worker);

// Builds the report (build_stream_status) and hands it to the status callback.
void publish_stream_status(StreamWorker& worker, SyncState state, SyncReason reason, std::optional<std::string> message = std::nullopt);

// Reports a connection or account failure and returns the wait before the next cycle:
// signed_out (60 s), account issue as paused with its reason (300 s), update required as paused
// (300 s), offline (15 s; sets `offline`).
std::chrono::milliseconds publish_failure(StreamWorker& worker, FailureClass const& failure);

}
