#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

// Ends a test binary that is stuck in one test (a mount that stopped answering would otherwise
// hold CI until its global time limit): after `limit` in one test it prints the test's name and
// aborts. Install once per binary: testing::AddGlobalTestEnvironment(new TestWatchdog(...)).
namespace drive::test {

class TestWatchdog : public ::testing::Environment, public ::testing::EmptyTestEventListener {
public:
    explicit TestWatchdog(std::chrono::seconds limit)
        : m_limit(limit)
    {
    }

    void SetUp() override
    {
        ::testing::UnitTest::GetInstance()->listeners().Append(this);
        m_thread = std::thread([this] { run(); });
    }
    void TearDown() override
    {
        {
            std::lock_guard lock(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
        ::testing::UnitTest::GetInstance()->listeners().Release(this);
    }

    void OnTestStart(::testing::TestInfo const& info) override
    {
        std::lock_guard lock(m_lock);
        m_name = std::string(info.test_suite_name()) + "." + info.name();
        m_deadline = std::chrono::steady_clock::now() + m_limit;
        m_running = true;
        m_wake.notify_all();
    }
    void OnTestEnd(::testing::TestInfo const&) override
    {
        std::lock_guard lock(m_lock);
        m_running = false;
    }

private:
    void run()
    {
        std::unique_lock lock(m_lock);
        while (!m_stopping) {
            if (!m_running) {
                m_wake.wait(lock);
                continue;
            }
            if (m_wake.wait_until(lock, m_deadline) == std::cv_status::timeout && m_running && !m_stopping
                && std::chrono::steady_clock::now() >= m_deadline) {
                std::fprintf(stderr, "test watchdog: %s ran longer than %lld s\n", m_name.c_str(),
                    static_cast<long long>(m_limit.count()));
                std::abort();
            }
        }
    }

    std::chrono::seconds const m_limit;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::string m_name;                                 // guarded by m_lock
    std::chrono::steady_clock::time_point m_deadline;   // guarded by m_lock
    bool m_running = false;                             // guarded by m_lock
    bool m_stopping = false;                            // guarded by m_lock
    std::thread m_thread;
};

}
