// Whole drives whose transport paces block transfers through a limiter, as the desktop
// application builds them: limits are kept in both directions, a pause stops a transfer in the
// middle and a resume finishes it, and a limit changed during a transfer takes hold at once.
//
// These are the only tests here that look at a clock: keeping to a limit is a rate, so it cannot
// be shown otherwise. Only upper bounds are asserted firmly; see TrafficLog for why they hold on
// a slow, loaded machine.

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "core/bandwidth/limiter.h"
#include "tests/support/sync_harness.h"

namespace drive::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The slack a limit is allowed: the rate may exceed it by at most a tenth.
constexpr double tolerance = 1.10;

// Samples one key's traffic on a limiter every few milliseconds from its own thread until
// destroyed or stopped.
//
// Each sample brackets its reading of the totals with a clock reading before and after. The bytes
// between two samples i < j were recorded after the first reading began and before the second
// ended, so dividing them by (after_j − before_i) never overstates the rate: a starved sampler
// thread only makes the figure smaller. What the limiter lets through in any span T is at most
// limit × T plus a few grants of 8192 bytes (the one free grant of an idle lane, and one grant per
// worker acquired just before the span and recorded inside it), so over spans of a second or more
// the firm bound limit × 1.1 holds with room to spare however slow the machine is.
class TrafficLog {
public:
    struct Sample {
        SteadyClock::time_point before;
        SteadyClock::time_point after;
        KeyTotals totals;
        Speeds speeds;
    };

    TrafficLog(std::shared_ptr<Limiter> limiter, std::string key)
        : m_limiter(std::move(limiter))
        , m_key(std::move(key))
        , m_thread([this] { run(); })
    {
    }
    ~TrafficLog() { stop(); }
    TrafficLog(TrafficLog const&) = delete;
    TrafficLog& operator=(TrafficLog const&) = delete;

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // The samples so far (all of them once stopped).
    std::vector<Sample> samples()
    {
        std::lock_guard guard(m_lock);
        return m_samples;
    }

    static uint64_t bytes(Sample const& sample, Direction direction)
    {
        return direction == Direction::Upload ? sample.totals.upload : sample.totals.download;
    }

    // The highest rate over any two samples at least `span` apart, counting only samples taken
    // wholly after `from`; 0 when no such pair exists.
    static double peak_rate(std::vector<Sample> const& samples, Direction direction, std::chrono::milliseconds span,
        SteadyClock::time_point from = {})
    {
        double peak = 0;
        for (size_t first = 0; first < samples.size(); ++first) {
            if (samples[first].before < from)
                continue;
            for (size_t last = first + 1; last < samples.size(); ++last) {
                auto elapsed = samples[last].after - samples[first].before;
                if (elapsed < span)
                    continue;
                double moved = double(bytes(samples[last], direction) - bytes(samples[first], direction));
                peak = std::max(peak, moved / std::chrono::duration<double>(elapsed).count());
            }
        }
        return peak;
    }

    // The rate of the whole transfer, from the last sample that saw nothing moved to the first
    // that saw `total` moved: that span holds the whole transfer, so the figure never overstates
    // the rate. 0 when the log does not bracket the transfer.
    static double whole_rate(std::vector<Sample> const& samples, Direction direction, uint64_t total)
    {
        std::optional<SteadyClock::time_point> start;
        for (auto const& sample : samples) {
            if (bytes(sample, direction) == 0)
                start = sample.before;
            else if (bytes(sample, direction) >= total && start)
                return double(total) / std::chrono::duration<double>(sample.after - *start).count();
        }
        return 0;
    }

    // The limiter's own figure for the last 2 seconds, the highest it showed.
    static int64_t peak_current_speed(std::vector<Sample> const& samples, Direction direction)
    {
        int64_t peak = 0;
        for (auto const& sample : samples)
            peak = std::max(peak, direction == Direction::Upload ? sample.speeds.upload : sample.speeds.download);
        return peak;
    }

private:
    void run()
    {
        while (!m_stop) {
            Sample sample;
            sample.before = SteadyClock::now();
            sample.totals = m_limiter->totals(m_key);
            sample.speeds = m_limiter->speeds(m_key);
            sample.after = SteadyClock::now();
            {
                std::lock_guard guard(m_lock);
                m_samples.push_back(sample);
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    std::shared_ptr<Limiter> m_limiter;
    std::string m_key;
    std::atomic<bool> m_stop { false };
    std::mutex m_lock;
    std::vector<Sample> m_samples; // guarded by m_lock
    std::thread m_thread;
};

class RunnerBandwidth : public SyncHarness {
protected:
    // Pauses as the desktop application does: the limiter first, which stops the transfers in
    // flight, then the runner, which stops it from starting more.
    static void pause(ClientDrive& drive, Limiter& limiter)
    {
        limiter.set_paused(true);
        drive.send(ControlCommand::Pause);
    }
    static void resume(ClientDrive& drive, Limiter& limiter)
    {
        limiter.set_paused(false);
        drive.send(ControlCommand::Resume);
    }

    static bool paused_by_user(RunnerStatus const& status)
    {
        return status.state == SyncState::Paused && status.reason == SyncReason::User;
    }

    // No byte moves while paused: the totals stay where they were for a while. The wait is what
    // gives a leaking transfer the chance to show; it asserts nothing about time.
    static void expect_still(Limiter const& limiter, std::string const& key)
    {
        auto before = limiter.totals(key);
        std::this_thread::sleep_for(1s);
        auto after = limiter.totals(key);
        EXPECT_EQ(after.upload, before.upload);
        EXPECT_EQ(after.download, before.download);
    }

    static std::vector<std::string> temporary_files(ClientDrive const& drive)
    {
        std::vector<std::string> found;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(drive.folder()))
            if (entry.path().filename().string().starts_with(".tarvikdrive-"))
                found.push_back(entry.path().filename().string());
        return found;
    }
};

TEST_F(RunnerBandwidth, UploadAndDownloadKeepToTheirLimits)
{
    constexpr int64_t limit = 2'000'000;
    constexpr size_t size = 3 * 1024 * 1024;
    auto upload_limiter = limiter_with(limit, 0);
    auto download_limiter = limiter_with(0, limit);
    auto& laptop = add_paced_drive("Laptop", upload_limiter);
    auto& desktop = add_paced_drive("Desktop", download_limiter);
    laptop.start();
    desktop.start();
    converge({ &laptop, &desktop });

    auto key = laptop.ns().to_string();
    TrafficLog upload_log(upload_limiter, key);
    TrafficLog download_log(download_limiter, key);
    auto content = pattern_bytes(size, 7);
    laptop.write("video.bin", content);
    converge({ &laptop, &desktop });
    upload_log.stop();
    download_log.stop();
    EXPECT_EQ(desktop.read("video.bin"), content);

    // Every block went through the limiters, each in its own direction.
    EXPECT_EQ(upload_limiter->totals(key).upload, size);
    EXPECT_EQ(upload_limiter->totals(key).download, 0u);
    EXPECT_EQ(download_limiter->totals(key).download, size);
    EXPECT_EQ(download_limiter->totals(key).upload, 0u);

    struct Case {
        char const* name;
        std::vector<TrafficLog::Sample> samples;
        Direction direction;
    };
    for (auto const& [name, samples, direction] : { Case { "upload", upload_log.samples(), Direction::Upload },
             Case { "download", download_log.samples(), Direction::Download } }) {
        double peak = TrafficLog::peak_rate(samples, direction, 1s);
        double whole = TrafficLog::whole_rate(samples, direction, size);
        int64_t own = TrafficLog::peak_current_speed(samples, direction);
        std::printf("%s: limit %lld B/s, peak over 1 s %.0f B/s (%.3f), whole transfer %.0f B/s (%.3f), "
                    "limiter's 2 s figure at most %lld B/s\n",
            name, (long long)limit, peak, peak / limit, whole, whole / limit, (long long)own);
        SCOPED_TRACE(name);
        // The transfer lasted long enough to be measured over a second.
        EXPECT_GT(peak, 0);
        EXPECT_LE(peak, limit * tolerance);
        EXPECT_LE(double(own), limit * tolerance);
        // Lower bound: a starved runner on a loaded machine can fall well short of any limit, so
        // this bound is generous; it still catches a limiter that paces at a fraction of its
        // limit (a cost in the wrong unit, or one grant per turn shared by every worker).
        EXPECT_GE(whole, limit / 4.0);
    }
}

TEST_F(RunnerBandwidth, PauseStopsAnUploadInFlightAndResumeFinishesIt)
{
    constexpr size_t size = 2 * 1024 * 1024;
    auto limiter = limiter_with(1'000'000, 0);
    auto& laptop = add_paced_drive("Laptop", limiter);
    laptop.start();
    converge({ &laptop });
    auto key = laptop.ns().to_string();

    auto content = pattern_bytes(size, 11);
    laptop.write("big.bin", content);
    ASSERT_TRUE(await_moved(*limiter, key, Direction::Upload, 256 * 1024));
    pause(laptop, *limiter);
    ASSERT_TRUE(laptop.wait_until(paused_by_user));
    ASSERT_LT(limiter->totals(key).upload, size) << "the upload ended before the pause";

    expect_still(*limiter, key);
    EXPECT_TRUE(paused_by_user(laptop.status()));
    EXPECT_FALSE(server_tree(laptop.api(), laptop.ns()).contains("big.bin"));

    resume(laptop, *limiter);
    auto server = converge({ &laptop });
    EXPECT_EQ(server.at("big.bin"), blake3_of(content).to_hex());
    // Nothing the pause interrupted is left shown as a problem.
    EXPECT_TRUE(laptop.status().errors.empty());
}

// A pause cancels the transfer in flight: that is no failure and no outage, so the drive never
// shows as offline on its way to paused and the interrupted upload keeps its clean record.
TEST_F(RunnerBandwidth, APauseIsNeitherOfflineNorAFailedAttempt)
{
    auto limiter = limiter_with(1'000'000, 0);
    auto& laptop = add_paced_drive("Laptop", limiter);
    laptop.start();
    converge({ &laptop });
    auto key = laptop.ns().to_string();

    laptop.write("big.bin", pattern_bytes(2 * 1024 * 1024, 19));
    ASSERT_TRUE(await_moved(*limiter, key, Direction::Upload, 256 * 1024));
    pause(laptop, *limiter);
    ASSERT_TRUE(laptop.wait_until(paused_by_user));
    ASSERT_LT(limiter->totals(key).upload, 2u * 1024 * 1024) << "the upload ended before the pause";

    for (auto const& [state, reason] : laptop.states())
        EXPECT_NE(state, SyncState::Offline);
    auto queued = laptop.open_store().load(false).value().pending_ops;
    ASSERT_FALSE(queued.empty());
    for (auto const& op : queued) {
        EXPECT_EQ(op.attempts, 0u) << op_tag(op.op) << ": " << op.last_error.value_or("");
    }
    EXPECT_TRUE(laptop.status().errors.empty());

    resume(laptop, *limiter);
    auto server = converge({ &laptop });
    EXPECT_TRUE(server.contains("big.bin"));
}

TEST_F(RunnerBandwidth, PauseStopsADownloadInFlightAndResumeFinishesIt)
{
    constexpr size_t size = 2 * 1024 * 1024;
    auto& laptop = add_drive("alice", "Laptop");
    auto content = pattern_bytes(size, 13);
    laptop.write("big.bin", content, false);
    laptop.start();
    converge({ &laptop });

    auto limiter = limiter_with(0, 1'000'000);
    auto& desktop = add_paced_drive("Desktop", limiter);
    auto key = desktop.ns().to_string();
    desktop.start();
    ASSERT_TRUE(await_moved(*limiter, key, Direction::Download, 256 * 1024));
    pause(desktop, *limiter);
    ASSERT_TRUE(desktop.wait_until(paused_by_user));
    ASSERT_LT(limiter->totals(key).download, size) << "the download ended before the pause";

    expect_still(*limiter, key);
    EXPECT_TRUE(paused_by_user(desktop.status()));
    // Neither the file nor its half-written temporary copy is on the disk.
    EXPECT_FALSE(std::filesystem::exists(desktop.disk("big.bin")));
    EXPECT_TRUE(temporary_files(desktop).empty());

    resume(desktop, *limiter);
    converge({ &laptop, &desktop });
    EXPECT_EQ(desktop.read("big.bin"), content);
    EXPECT_TRUE(temporary_files(desktop).empty());
}

TEST_F(RunnerBandwidth, LimitChangedDuringAnUploadTakesHoldAtOnce)
{
    constexpr int64_t fast = 8'000'000;
    constexpr int64_t slow = 1'000'000;
    constexpr size_t size = 4 * 1024 * 1024;
    auto limiter = limiter_with(fast, 0);
    auto& laptop = add_paced_drive("Laptop", limiter);
    laptop.start();
    converge({ &laptop });
    auto key = laptop.ns().to_string();

    TrafficLog log(limiter, key);
    auto content = pattern_bytes(size, 17);
    laptop.write("large.bin", content);
    ASSERT_TRUE(await_moved(*limiter, key, Direction::Upload, 512 * 1024));
    must(limiter->set_limits(slow, 0), "slower limit");
    auto changed = SteadyClock::now();
    uint64_t at_change = limiter->totals(key).upload;
    ASSERT_LT(at_change, size) << "the upload ended before the change";
    // Long enough under the slow limit to measure it over a second.
    ASSERT_TRUE(await_moved(*limiter, key, Direction::Upload, at_change + uint64_t(slow * 1.3)));
    std::this_thread::sleep_for(100ms);
    ASSERT_LT(limiter->totals(key).upload, size) << "the upload ended before it could be measured";
    auto samples = log.samples();

    // Lifting the limit lets the rest go at full speed.
    must(limiter->set_limits(0, 0), "no limit");
    auto server = converge({ &laptop });
    EXPECT_EQ(server.at("large.bin"), blake3_of(content).to_hex());

    double peak = TrafficLog::peak_rate(samples, Direction::Upload, 1s, changed);
    std::printf("after the change to %lld B/s: peak over 1 s %.0f B/s (%.3f)\n", (long long)slow, peak, peak / slow);
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, slow * tolerance);
}

}
}
