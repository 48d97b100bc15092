// Stopping a drive whatever it is doing, against the development service: the drive's one stop
// ends the runner's waits, the watcher's long poll, the transfers and their waits for the limiter,
// so both threads are joined at once. The times are printed (tens of milliseconds here). The bound
// asserted is looser than that, since a loaded two-core machine under the thread sanitizer can
// stall any thread for seconds, yet far below what the work would take without the stop: half a
// minute of paced transfer or more, a minute of long poll, ten minutes of idle wait.

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/sync_harness.h"

namespace drive::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class RunnerStop : public SyncHarness {
protected:
    static constexpr auto join_bound = 10s;

    // Stops the drive with a deadline and reports whether both threads ended.
    static void expect_prompt_join(ClientDrive& drive, char const* doing)
    {
        auto asked = SteadyClock::now();
        bool joined = drive.threads().stop_and_join(asked + join_bound);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);
        std::printf("stopped while %s: %s after %lld ms\n", doing, joined ? "joined" : "NOT joined", static_cast<long long>(took.count()));
        EXPECT_TRUE(joined) << "still running ten seconds after the stop while " << doing;
        EXPECT_EQ(drive.stop(), int(RunnerResult::Stopped));
    }
};

TEST_F(RunnerStop, WhileUploading)
{
    // 3 MiB at 100 kB/s: half a minute of upload still ahead when the stop comes.
    auto limiter = limiter_with(100'000, 0);
    auto& laptop = add_paced_drive("Laptop", limiter);
    laptop.start();
    converge({ &laptop });
    laptop.write("video.bin", pattern_bytes(3 << 20, 3));
    ASSERT_TRUE(await_moved(*limiter, laptop.ns().to_string(), Direction::Upload, 256 * 1024));
    expect_prompt_join(laptop, "uploading");
    EXPECT_LT(limiter->totals(laptop.ns().to_string()).upload, uint64_t(3 << 20)) << "the upload ended before the stop";
}

TEST_F(RunnerStop, WhileDownloading)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("video.bin", pattern_bytes(3 << 20, 5), false);
    laptop.start();
    converge({ &laptop });
    auto limiter = limiter_with(0, 100'000);
    auto& desktop = add_paced_drive("Desktop", limiter);
    desktop.start();
    ASSERT_TRUE(await_moved(*limiter, desktop.ns().to_string(), Direction::Download, 256 * 1024));
    expect_prompt_join(desktop, "downloading");
    EXPECT_FALSE(std::filesystem::exists(desktop.disk("video.bin")));
}

TEST_F(RunnerStop, WhileWaitingForTheLimiter)
{
    // One byte a second: every block worker sits in the limiter for its next grant.
    auto limiter = limiter_with(1, 0);
    auto& laptop = add_paced_drive("Laptop", limiter);
    laptop.start();
    converge({ &laptop });
    laptop.write("slow.bin", pattern_bytes(64 * 1024, 7));
    auto key = laptop.ns().to_string();
    auto deadline = SteadyClock::now() + 60s;
    while (limiter->waiting_keys(Direction::Upload).empty() && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(limiter->waiting_keys(Direction::Upload).empty()) << "the upload never waited for the limiter";
    expect_prompt_join(laptop, "waiting for the limiter");
    EXPECT_TRUE(limiter->waiting_keys(Direction::Upload).empty());
}

TEST_F(RunnerStop, WhileParkedInTheLongPoll)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.start(false, [](RunnerConfig& config) { config.timings.long_poll_seconds = 60; });
    converge({ &laptop });
    await_waiting_polls(laptop.ns(), 1);
    expect_prompt_join(laptop, "parked in the long poll");
}

TEST_F(RunnerStop, WhileIdle)
{
    // The idle wait after a cycle lasts up to ten minutes; the stop ends it at once.
    auto& laptop = add_drive("alice", "Laptop");
    laptop.start();
    converge({ &laptop });
    expect_prompt_join(laptop, "idle");
}

// A service that stops answering part-way, before a manifest's head or in the middle of a block,
// turns into an offline drive within the read time-out, not after the request's two minutes; and
// the drive still stops at once.
TEST_F(RunnerStop, AServiceGoneSilentIsOfflineAndTheDriveStillStops)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("report.bin", pattern_bytes(300 * 1024, 9), false);
    laptop.start();
    converge({ &laptop });
    auto const ns = laptop.ns().to_string();

    dev::Fault silent_head;
    silent_head.method = "GET";
    silent_head.path = "/v1/namespaces/" + ns + "/revisions/"; // the manifest
    silent_head.latency_ms = 300'000;
    dev::Fault silent_body;
    silent_body.method = "GET";
    silent_body.path = "/v1/blocks/";
    silent_body.stall_after_bytes = 1000;
    silent_body.stall_ms = 300'000;
    struct Case {
        char const* name;
        dev::Fault fault;
    };
    for (auto const& [name, fault] : { Case { "a manifest's head", silent_head }, Case { "a block's body", silent_body } }) {
        SCOPED_TRACE(name);
        must(service().clear_faults(), "clear faults");
        must(service().add_fault(fault), "fault");
        auto settings = transport_settings();
        settings.read_timeout = 2s;
        auto& desktop = add_drive_through("Desktop", std::make_shared<DesktopTransport>(must(api_client(settings), "transport")));
        desktop.start();
        ASSERT_TRUE(desktop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Offline; }, 60s))
            << "still " << int(desktop.status().state) << " waiting for " << name;
        auto message = desktop.status().message.value_or("");
        EXPECT_NE(message.find("no answer"), std::string::npos) << message;
        EXPECT_FALSE(std::filesystem::exists(desktop.disk("report.bin")));
        expect_prompt_join(desktop, (std::string("waiting for ") + name).c_str());
    }
}

}
}
