// A burst of 10 000 changed paths in one drive reaches the file-status relay's clients as one
// "reset" rather than 40 "changed" messages: messages and bytes per burst, and the time from the
// model's change to the last byte handed to the clients.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

#include "desktop/shell/overlay_server.h"

namespace drive {

namespace {

class CountingClient final : public OverlayClient {
public:
    bool write_all(std::string_view bytes) override
    {
        messages += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        resets += bytes.find("\"reset\"") != std::string_view::npos ? 1 : 0;
        this->bytes += bytes.size();
        return true;
    }
    std::atomic<uint64_t> messages = 0;
    std::atomic<uint64_t> resets = 0;
    std::atomic<uint64_t> bytes = 0;
};

void BM_RelayBurst(benchmark::State& state)
{
    size_t const paths = static_cast<size_t>(state.range(0));
    auto model = std::make_shared<Overlay>();
    Uuid drive_id;
    drive_id.bytes[15] = 1;
    model->add_root(drive_id, "/home/user/Tarvik Drive/Personal");
    (void)model->wait_changes(std::chrono::milliseconds(0));
    OverlayServer server(model, true, [](bool) -> Result<void> { return {}; });
    auto client = std::make_shared<CountingClient>();
    server.client_connected(client);
    uint64_t messages_before = client->messages;
    uint64_t bytes_before = client->bytes;
    uint64_t resets_before = client->resets;
    OverlayState state_value = OverlayState::Syncing;
    for (auto _ : state) {
        PathStates table;
        for (size_t i = 0; i < paths; ++i)
            table.set_state("Folder " + std::to_string(i % 100) + "/file " + std::to_string(i), state_value);
        state_value = state_value == OverlayState::Syncing ? OverlayState::Waiting : OverlayState::Syncing;
        auto start = std::chrono::steady_clock::now();
        model->apply_plan(drive_id, std::move(table));
        auto changes = model->wait_changes(std::chrono::seconds(5));
        if (!changes) {
            state.SkipWithError("no changes");
            break;
        }
        server.publish(*changes);
        // The model's fixed 250 ms gathering pause is not the relay's cost.
        auto elapsed = std::chrono::steady_clock::now() - start - Overlay::batch_pause;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    double bursts = double(state.iterations());
    state.counters["messages_per_burst"] = double(client->messages - messages_before) / bursts;
    state.counters["resets_per_burst"] = double(client->resets - resets_before) / bursts;
    state.counters["bytes_per_burst"] = double(client->bytes - bytes_before) / bursts;
}

}

BENCHMARK(BM_RelayBurst)->Arg(10'000)->Arg(300)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}
