#include "desktop/cache/cache_reporter.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(fs::path const& path, size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

uint64_t web_view_bytes(std::vector<CacheEntry> const& entries)
{
    for (auto const& entry : entries) {
        if (entry.kind == "webView")
            return entry.bytes;
    }
    return 0;
}

// A burst of questions while a walk runs: they share one later walk that sees where the data
// lies after they asked, the walks never run on a caller's thread, and they run below normal
// priority.
TEST(CacheReporter, QuestionsDuringAWalkShareTheNextWalkAndAreNotAnsweredFromTheRunningOne)
{
    test::TemporaryFolder folder;
    write(folder.path() / "before" / "cache" / "a", 100);
    write(folder.path() / "after" / "cache" / "a", 100);
    write(folder.path() / "after" / "cache" / "sub" / "b", 200);

    std::mutex lock;
    std::condition_variable changed;
    bool released = false;               // guarded by lock
    int located = 0;                     // guarded by lock
    std::vector<pid_t> walk_threads;     // guarded by lock
    std::vector<int> walk_niceness;      // guarded by lock
    auto locate = [&] {
        std::unique_lock guard(lock);
        int call = ++located;
        walk_threads.push_back(::gettid());
        errno = 0;
        walk_niceness.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
        changed.notify_all();
        // The first walk is held until every later question is in.
        changed.wait(guard, [&] { return released || call > 1; });
        CacheLocations locations { .stores_folder = folder.path() / "stores" };
        locations.webview_folder = folder.path() / (call == 1 ? "before" : "after");
        return locations;
    };

    CacheReporter reporter;
    std::vector<pid_t> callers(21);
    std::vector<uint64_t> answers(21);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        callers[0] = ::gettid();
        answers[0] = web_view_bytes(reporter.report(locate));
    });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return located == 1; }));
    }
    for (size_t i = 1; i < 21; ++i) {
        threads.emplace_back([&, i] {
            callers[i] = ::gettid();
            answers[i] = web_view_bytes(reporter.report(locate));
        });
    }
    for (int wait = 0; wait < 6000 && reporter.waiting() < 21; ++wait)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(reporter.waiting(), 21u);
    {
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();
    for (auto& thread : threads)
        thread.join();

    // The first caller may wake only after the second walk ended too; that walk also began
    // after its question, so either answer is right.
    EXPECT_TRUE(answers[0] == 100u || answers[0] == 300u) << answers[0];
    for (size_t i = 1; i < 21; ++i)
        EXPECT_EQ(answers[i], 300u) << "question " << i << " came after the first walk began";
    EXPECT_EQ(reporter.walks(), 2u);
    std::lock_guard guard(lock);
    EXPECT_EQ(located, 2);
    for (size_t i = 0; i < walk_threads.size(); ++i) {
        EXPECT_EQ(std::find(callers.begin(), callers.end(), walk_threads[i]), callers.end()) << "walk " << i << " ran on a caller";
        EXPECT_GT(walk_niceness[i], 0) << "walk " << i;
    }
}

// Questions one after another each get a walk of their own.
TEST(CacheReporter, AQuestionAfterAnAnswerWalksAgain)
{
    test::TemporaryFolder folder;
    CacheLocations locations { .stores_folder = folder.path() / "stores" };
    locations.webview_folder = folder.path() / "web";
    CacheReporter reporter;
    auto locate = [&] { return locations; };
    EXPECT_EQ(reporter.report(locate), cache_report_entries(locations));
    write(folder.path() / "web" / "cache" / "x", 42);
    EXPECT_EQ(web_view_bytes(reporter.report(locate)), 42u);
    EXPECT_EQ(reporter.walks(), 2u);
}

}
}
