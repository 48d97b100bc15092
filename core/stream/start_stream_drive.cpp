#include "core/stream/start_stream_drive.h"

#include <pthread.h>

namespace drive {

namespace {

void name_thread(std::string name)
{
    // The kernel keeps at most 15 bytes of a thread's name.
    name.resize(std::min<size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());
}

}

StreamDriveThreads::~StreamDriveThreads() { stop_and_join(); }

void StreamDriveThreads::stop_and_join()
{
    if (stop_requested)
        stop_requested->store(true);
    sender.send(ControlCommand::Stop);
    if (worker.joinable())
        worker.join();
    if (poller.joinable())
        poller.join();
}

std::unique_ptr<StreamDriveThreads> start_stream_drive(StreamDriveConfig config, std::shared_ptr<StreamStore> store,
    std::shared_ptr<StatusCallback> status_callback, std::shared_ptr<StreamChangeCallback> change_callback,
    bool initially_paused)
{
    auto [sender, receiver] = command_channel();
    auto threads = std::make_unique<StreamDriveThreads>(sender);
    threads->stop_requested = std::make_shared<std::atomic<bool>>(false);
    threads->shared_cursor = std::make_shared<std::atomic<int64_t>>(-1);
    threads->result = std::make_shared<std::atomic<int>>(-1);
    store->set_worker(sender);
    auto id = config.identity.namespace_id.to_string();

    StreamPollerStart poller { sender, threads->stop_requested, threads->shared_cursor, store, config.identity.namespace_id,
        config.long_poll_seconds, {} };
    threads->poller = std::thread([poller = std::move(poller), id]() mutable {
        name_thread("stream-poll-" + id);
        run_stream_poller(std::move(poller));
    });

    StreamWorkerStart worker { std::move(receiver), config.identity, std::move(config.organization_id),
        std::move(config.organization_name), std::move(config.kind), std::move(config.folder), std::move(config.drive_name),
        std::move(store), threads->shared_cursor, threads->stop_requested, std::move(status_callback),
        std::move(change_callback), initially_paused };
    threads->worker = std::thread([worker = std::move(worker), result = threads->result, id]() mutable {
        name_thread("stream-" + id);
        run_stream_worker(std::move(worker));
        result->store(0);
    });
    return threads;
}

}
