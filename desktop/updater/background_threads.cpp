/*
 * Runs each body on a detached pthread and keeps a count of those not yet finished. start raises
 * the count, the thread lowers it through finished as its last act, and wait_idle sleeps until it
 * is zero.
 */
#include "desktop/updater/background_threads.h"

#include <pthread.h>

namespace drive {

namespace {

struct Start {
    std::shared_ptr<BackgroundThreads> threads;
    std::string name;
    std::function<void()> body;
};

}

bool BackgroundThreads::start(std::shared_ptr<BackgroundThreads> const& threads, std::string name, std::function<void()> body)
{
    auto* start = new Start { threads, std::move(name), std::move(body) };
    {
        // Counted before the thread exists; otherwise wait_idle could see zero while one is just
        // starting.
        std::lock_guard lock(threads->m_lock);
        ++threads->m_running;
    }
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        auto* start = static_cast<Start*>(argument);
        // Linux refuses names longer than 15 bytes outright, so the name is cut first.
        auto name = start->name.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        start->body();
        // Keeps the counter alive after the Start is deleted.
        auto threads = std::move(start->threads);
        delete start; // the body's captures go before the count does
        threads->finished();
        return nullptr;
    };
    if (pthread_create(&thread, nullptr, run, start) != 0) {
        delete start;
        threads->finished();
        return false;
    }
    pthread_detach(thread);
    return true;
}

bool BackgroundThreads::wait_idle(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_lock);
    return m_idle.wait_for(lock, limit, [this] { return m_running == 0; });
}

void BackgroundThreads::finished()
{
    std::lock_guard lock(m_lock);
    --m_running;
    m_idle.notify_all();
}

}
