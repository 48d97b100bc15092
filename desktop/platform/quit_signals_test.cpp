/*
 * Checks with real signals, sent to the whole process by kill, that SIGINT and SIGTERM reach
 * QuitSignals::wait() whichever thread takes them, and that a second owner is refused. Thread
 * masks steer the delivery: the fixture blocks both signals in the test's thread, OpenThread opens
 * its own thread to them, and wait() unblocks them while it reads.
 */
#include "desktop/platform/quit_signals.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

namespace drive {
namespace {

using namespace std::chrono_literals;

// Each test blocks the quit signals in the test's thread, as the program does in main, and
// gives the thread its old mask back.
class QuitSignalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
        // The mask must be saved before this call, or TearDown would put back the blocked one.
        QuitSignals::block_in_this_thread();
    }
    void TearDown() override { ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr); }

    sigset_t m_mask {};
};

// A thread started the way a library starts one before main: every signal open to it.
class OpenThread {
public:
    OpenThread()
    {
        m_thread = std::thread([this] {
            // A new thread inherits its creator's mask, here with both signals blocked, so it has
            // to clear the mask itself.
            sigset_t none;
            sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            // Set only once the mask is open; the constructor waits for it, so a signal sent
            // afterwards finds a willing thread.
            m_ready = true;
            while (!m_stop)
                std::this_thread::sleep_for(5ms);
        });
        while (!m_ready)
            std::this_thread::sleep_for(1ms);
    }
    ~OpenThread()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_ready = false;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

TEST_F(QuitSignalsTest, EachSignalReachesTheWaiterWhicheverThreadTheKernelPicks)
{
    enum class Receiver { ThreadOpenToEverySignal, TheWaitingThread, NoneUntilTheWaitBegins };
    struct Case {
        int number;
        Receiver receiver;
    };
    for (auto [number, receiver] : { Case { SIGTERM, Receiver::ThreadOpenToEverySignal }, Case { SIGINT, Receiver::ThreadOpenToEverySignal },
             Case { SIGTERM, Receiver::TheWaitingThread }, Case { SIGINT, Receiver::TheWaitingThread },
             Case { SIGTERM, Receiver::NoneUntilTheWaitBegins }, Case { SIGINT, Receiver::NoneUntilTheWaitBegins } }) {
        SCOPED_TRACE(testing::Message() << "signal " << number << ", receiver " << int(receiver));
        // Destroyed at the end of each round, which frees the process-wide slot for the next
        // install.
        auto signals = QuitSignals::install();
        ASSERT_TRUE(signals) << signals.error().to_string();
        int received = 0;
        switch (receiver) {
        case Receiver::ThreadOpenToEverySignal: {
            // The kernel must hand the signal to that thread: every other one blocks it. Its
            // default action would end this process.
            OpenThread open;
            ::kill(::getpid(), number);
            received = (*signals)->wait();
            break;
        }
        case Receiver::TheWaitingThread: {
            std::atomic<bool> waiting = false;
            std::thread waiter([&] {
                // Set just before wait(), so the signal may still come too early; it then stays
                // pending until wait() unblocks it.
                waiting = true;
                received = (*signals)->wait();
            });
            while (!waiting)
                std::this_thread::sleep_for(1ms);
            ::kill(::getpid(), number);
            // The join also makes `received`, written by the other thread, ready to be read below.
            waiter.join();
            break;
        }
        case Receiver::NoneUntilTheWaitBegins:
            ::kill(::getpid(), number);
            // With the signal blocked up to here, it is still pending and is delivered when wait()
            // unblocks it.
            received = (*signals)->wait();
            break;
        }
        EXPECT_EQ(received, number);
    }
}

TEST_F(QuitSignalsTest, OneAtATimeAndTheOldHandlersComeBack)
{
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        // The inner scope ends the life of `first`, so the handler read afterwards is the restored
        // one.
        auto first = QuitSignals::install();
        ASSERT_TRUE(first);
        auto second = QuitSignals::install();
        ASSERT_FALSE(second) << "two owners of one process's signals";
        EXPECT_EQ(second.error().kind(), CoreError::Kind::InvalidValue);
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // The temporary owner dies with this statement and puts the handlers back again.
    EXPECT_TRUE(QuitSignals::install()) << "free again once the first is gone";
}

}
}
