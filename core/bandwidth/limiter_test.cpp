#include "core/bandwidth/limiter.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace drive {
namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when the test says so.
class ManualClock {
public:
    Limiter::Clock source()
    {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::microseconds(m_now_us.load())); };
    }
    void advance(std::chrono::microseconds by) { m_now_us += by.count(); }

private:
    std::atomic<int64_t> m_now_us { 10'000'000 };
};

// True when `future` is still running after a moment. A correct limiter never lets a blocked
// acquire through early, so this check cannot fail spuriously; it can only miss a fault.
template<typename T>
bool still_blocked(std::future<T>& future)
{
    return future.wait_for(50ms) == std::future_status::timeout;
}

void wait_until_queued(Limiter const& limiter, Direction direction, size_t count)
{
    while (limiter.waiting_keys(direction).size() < count)
        std::this_thread::sleep_for(1ms);
}

TEST(Limiter, RefusesLimitsOutOfRangeAndKeepsTheOldOnes)
{
    Limiter limiter;
    ASSERT_TRUE(limiter.set_limits(1000, 1000));
    struct Case {
        int64_t upload;
        int64_t download;
    };
    for (auto [upload, download] : { Case { -1, 0 }, Case { 0, -1 }, Case { 1'000'000'001, 0 }, Case { 0, 1'000'000'001 } }) {
        auto result = limiter.set_limits(upload, download);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(CoreError::Kind::InvalidValue));
        EXPECT_EQ(result.error().message(), "invalid bandwidth limit");
    }
    // The 1000 B/s limits are still in force: grants are a tenth of them.
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 5000), 100u);
    EXPECT_EQ(*limiter.acquire("a", Direction::Download, 5000), 100u);

    EXPECT_TRUE(limiter.set_limits(0, 0));
    EXPECT_TRUE(limiter.set_limits(1'000'000'000, 1'000'000'000));
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 100000), 8192u);
}

TEST(Limiter, GrantsWithoutLimitAreCappedAt8192AndAtTheWantedCount)
{
    Limiter limiter;
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 100000), 8192u);
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 100), 100u);
    EXPECT_EQ(*limiter.acquire("a", Direction::Download, 1), 1u);
    EXPECT_TRUE(limiter.waiting_keys(Direction::Upload).empty());
}

TEST(Limiter, PacesGrantsByTheirCostAfterTwoFreeOnes)
{
    ManualClock clock;
    Limiter limiter(clock.source());
    clock.advance(10s); // an idle lane
    ASSERT_TRUE(limiter.set_limits(5, 0));

    // 5 B/s: grants of 1 byte costing 200 ms each; an idle lane lets two through at once.
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 100), 1u);
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 100), 1u);
    auto third = std::async(std::launch::async, [&] { return limiter.acquire("a", Direction::Upload, 100); });
    EXPECT_TRUE(still_blocked(third));
    clock.advance(199ms);
    EXPECT_TRUE(still_blocked(third));
    clock.advance(1ms);
    EXPECT_EQ(*third.get(), 1u);

    // 1000 B/s: grants of 100 bytes, 100 ms apart.
    ASSERT_TRUE(limiter.set_limits(1000, 0));
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 5000), 100u);
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 5000), 100u);
    auto next = std::async(std::launch::async, [&] { return limiter.acquire("a", Direction::Upload, 5000); });
    EXPECT_TRUE(still_blocked(next));
    clock.advance(100ms);
    EXPECT_EQ(*next.get(), 100u);
}

TEST(Limiter, HighLimitsAreReachedDespiteTheShortestSleep)
{
    ManualClock clock;
    Limiter limiter(clock.source());
    clock.advance(10s); // an idle lane
    int64_t const limit = 100'000'000; // grants of 8192 bytes, 82 µs apart
    ASSERT_TRUE(limiter.set_limits(limit, 0));

    std::atomic<uint64_t> granted { 0 };
    std::thread worker([&] {
        while (auto grant = limiter.acquire("a", Direction::Upload, 1 << 20))
            granted += *grant;
    });
    // The clock moves by one shortest sleep at a time; after each step the waiter, looking
    // again every millisecond, must be able to take that millisecond's share of the limit
    // (99,900 bytes: grants of 8192 cost 82 µs each).
    std::optional<uint64_t> short_step;
    for (uint64_t step = 1; step <= 100 && !short_step; ++step) {
        clock.advance(1ms);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (granted.load() < step * 99'000 && !short_step) {
            if (std::chrono::steady_clock::now() > deadline)
                short_step = step;
            std::this_thread::sleep_for(1ms);
        }
    }
    std::this_thread::sleep_for(20ms);
    limiter.set_paused(true);
    worker.join();
    ASSERT_FALSE(short_step) << "step " << *short_step << ": " << granted.load() << " bytes granted";
    double const allowed = double(limit) * 0.1; // 100 ms of it
    EXPECT_GE(double(granted.load()), allowed * 0.95);
    EXPECT_LE(double(granted.load()), allowed * 1.05);
}

TEST(Limiter, KeysTakeTurnsGrantByGrant)
{
    ManualClock clock;
    Limiter limiter(clock.source());
    clock.advance(10s); // an idle lane
    ASSERT_TRUE(limiter.set_limits(1000, 0));
    // Use up the idle credit so that every further grant waits for the clock.
    ASSERT_TRUE(limiter.acquire("warm", Direction::Upload, 100));
    ASSERT_TRUE(limiter.acquire("warm", Direction::Upload, 100));

    std::mutex order_mutex;
    std::vector<std::string> order; // guarded by order_mutex
    auto granted = [&] {
        std::lock_guard lock(order_mutex);
        return order.size();
    };
    auto worker = [&](std::string key) {
        while (limiter.acquire(key, Direction::Upload, 100)) {
            std::lock_guard lock(order_mutex);
            order.push_back(key);
        }
    };
    std::thread a(worker, "a");
    wait_until_queued(limiter, Direction::Upload, 1);
    std::thread b(worker, "b");
    for (size_t grant = 0; grant < 12; ++grant) {
        // Both keys wait before the clock allows the next grant, so the turn decides alone.
        wait_until_queued(limiter, Direction::Upload, 2);
        clock.advance(100ms);
        while (granted() == grant)
            std::this_thread::sleep_for(1ms);
    }
    limiter.set_paused(true);
    a.join();
    b.join();
    ASSERT_GE(order.size(), 12u);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(order[i], i % 2 == 0 ? "a" : "b") << "grant " << i;
}

TEST(Limiter, DirectionsNeverWaitForEachOther)
{
    ManualClock clock;
    Limiter limiter(clock.source());
    clock.advance(10s); // an idle lane
    ASSERT_TRUE(limiter.set_limits(5, 0));
    ASSERT_TRUE(limiter.acquire("a", Direction::Upload, 1));
    ASSERT_TRUE(limiter.acquire("a", Direction::Upload, 1));
    auto upload = std::async(std::launch::async, [&] { return limiter.acquire("a", Direction::Upload, 1); });
    wait_until_queued(limiter, Direction::Upload, 1);
    EXPECT_EQ(*limiter.acquire("a", Direction::Download, 50000), 8192u);
    EXPECT_TRUE(still_blocked(upload));
    clock.advance(200ms);
    EXPECT_TRUE(upload.get());
}

TEST(Limiter, GlobalPauseFailsWaitingAndNewAcquiresUntilCleared)
{
    ManualClock clock;
    Limiter limiter(clock.source());
    clock.advance(10s); // an idle lane
    ASSERT_TRUE(limiter.set_limits(5, 5));
    ASSERT_TRUE(limiter.acquire("a", Direction::Upload, 1));
    ASSERT_TRUE(limiter.acquire("a", Direction::Upload, 1));
    auto waiting = std::async(std::launch::async, [&] { return limiter.acquire("a", Direction::Upload, 1); });
    wait_until_queued(limiter, Direction::Upload, 1);

    limiter.set_paused(true);
    auto refused = waiting.get();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_sync_paused(refused.error()));
    // A pause is the user's, not a failure of the transfer: its owner defers without counting
    // an attempt.
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Cancelled));
    EXPECT_EQ(refused.error().to_string(), "cancelled: sync paused");
    EXPECT_TRUE(limiter.waiting_keys(Direction::Upload).empty());
    EXPECT_FALSE(limiter.acquire("b", Direction::Download, 1));

    limiter.set_paused(false);
    ASSERT_TRUE(limiter.set_limits(0, 0));
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 10), 10u);
}

TEST(Limiter, CancelEndsAWaitingAcquireAndRefusesNewOnes)
{
    ManualClock clock;
    Limiter limiter(clock.source());
    clock.advance(10s); // an idle lane, then the clock stands still: the waiter can leave only by its cancel
    ASSERT_TRUE(limiter.set_limits(5, 5));
    ASSERT_TRUE(limiter.acquire("a", Direction::Upload, 1));
    ASSERT_TRUE(limiter.acquire("a", Direction::Upload, 1));
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return limiter.acquire("a", Direction::Upload, 1, stop.get_token()); });
    wait_until_queued(limiter, Direction::Upload, 1);
    EXPECT_TRUE(still_blocked(waiting));

    stop.request_stop();
    auto cancelled = waiting.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(CoreError::Kind::Cancelled));
    EXPECT_EQ(cancelled.error().message(), transfer_cancelled_text);
    EXPECT_FALSE(is_sync_paused(cancelled.error()));
    EXPECT_TRUE(limiter.waiting_keys(Direction::Upload).empty());

    // A fired token refuses even where nothing would wait; other callers go on.
    ASSERT_TRUE(limiter.set_limits(0, 0));
    EXPECT_FALSE(limiter.acquire("b", Direction::Download, 10, stop.get_token()));
    EXPECT_EQ(*limiter.acquire("b", Direction::Download, 10), 10u);
}

TEST(Limiter, KeyPauseStopsThatKeyInBothDirectionsOnly)
{
    Limiter limiter;
    limiter.set_key_paused("a", true);
    for (Direction direction : { Direction::Upload, Direction::Download }) {
        auto refused = limiter.acquire("a", direction, 10);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(is_sync_paused(refused.error()));
        EXPECT_EQ(*limiter.acquire("b", direction, 10), 10u);
    }
    limiter.set_key_paused("a", false);
    EXPECT_EQ(*limiter.acquire("a", Direction::Upload, 10), 10u);
}

TEST(Limiter, KeyPauseReleasesAWaiterWhileOthersGoOn)
{
    ManualClock clock;
    Limiter limiter(clock.source());
    clock.advance(10s); // an idle lane
    ASSERT_TRUE(limiter.set_limits(0, 5));
    ASSERT_TRUE(limiter.acquire("x", Direction::Download, 1));
    ASSERT_TRUE(limiter.acquire("x", Direction::Download, 1));
    auto a = std::async(std::launch::async, [&] { return limiter.acquire("a", Direction::Download, 1); });
    wait_until_queued(limiter, Direction::Download, 1);
    auto b = std::async(std::launch::async, [&] { return limiter.acquire("b", Direction::Download, 1); });
    wait_until_queued(limiter, Direction::Download, 2);

    limiter.set_key_paused("a", true);
    EXPECT_FALSE(a.get());
    EXPECT_TRUE(still_blocked(b));
    clock.advance(200ms);
    EXPECT_TRUE(b.get());
}

TEST(Limiter, SpeedsOverTwoSecondsAndSinceCreation)
{
    ManualClock clock;
    Limiter limiter(clock.source());
    EXPECT_EQ(limiter.speeds("unknown"), Speeds {});

    clock.advance(100ms);
    limiter.record("a", Direction::Upload, 1000);
    limiter.record("a", Direction::Upload, 1000);
    limiter.record("a", Direction::Download, 0);
    Speeds now = limiter.speeds("a");
    EXPECT_EQ(now.upload, 1000);
    EXPECT_EQ(now.download, 0);
    EXPECT_EQ(now.average_upload, 2000 * 1000 / 100);

    clock.advance(2000ms); // the sample is exactly 2 s old: still counted
    EXPECT_EQ(limiter.speeds("a").upload, 1000);
    clock.advance(1000ms);
    Speeds later = limiter.speeds("a");
    EXPECT_EQ(later.upload, 0);
    EXPECT_EQ(later.average_upload, 2000 * 1000 / 3100);
    EXPECT_EQ(limiter.totals("a").upload, 2000u);

    EXPECT_EQ(write_json(speeds_json(later)), R"({"upload":0,"download":0,"averageUpload":645,"averageDownload":0})");
}

}
}
