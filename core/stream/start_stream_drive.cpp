/*
 * Starts a drive's two threads, a poller and a worker, joined by a command channel, a shared
 * cursor, the store and one stop state. The returned DriveThreads holds the handles and the shared
 * state.
 */
#include "core/stream/start_stream_drive.h"

namespace drive {

std::unique_ptr<DriveThreads> start_stream_drive(StreamDriveConfig config, std::shared_ptr<StreamStore> store,
    std::shared_ptr<StatusCallback> status_callback, std::shared_ptr<StreamChangeCallback> change_callback,
    bool initially_paused)
{
    auto [sender, receiver] = command_channel();
    auto threads = std::make_unique<DriveThreads>(sender);
    threads->shared_cursor = std::make_shared<std::atomic<int64_t>>(-1);
    threads->result = std::make_shared<std::atomic<int>>(-1);
    // Must come before `store` is moved into the worker's start values, which leaves this pointer
    // null.
    store->set_worker(sender, threads->stop.get_token());
    auto id = config.identity.namespace_id.to_string();

    StreamPollerStart poller { sender, threads->stop.get_token(), threads->shared_cursor, store, config.identity.namespace_id,
        config.long_poll_seconds, {} };
    StreamWorkerStart worker { std::move(receiver), config.identity, std::move(config.organization_id),
        std::move(config.organization_name), std::move(config.kind), std::move(config.folder), std::move(config.drive_name),
        std::move(store), threads->shared_cursor, threads->stop, std::move(status_callback), std::move(change_callback),
        initially_paused };
    // Set before either thread starts, since a poller that returns at once already calls
    // count_out.
    threads->running->threads = 2;
    threads->poller = std::thread([poller = std::move(poller), running = threads->running]() mutable {
        run_stream_poller(std::move(poller));
        running->count_out();
    });
    name_thread(threads->poller, "stream-poll-" + id);
    threads->worker = std::thread([worker = std::move(worker), result = threads->result, running = threads->running]() mutable {
        run_stream_worker(std::move(worker));
        // Stays -1 until run_stream_worker returns, and is stored before count_out so the result
        // is in place when this thread is counted as ended.
        result->store(0);
        running->count_out();
    });
    name_thread(threads->worker, "stream-" + id);
    return threads;
}

}
