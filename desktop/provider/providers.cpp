/*
 * Keeps shared, immutable provider records in a map behind a reader-writer lock, and turns bursts
 * of store-change signals into single delayed passes on a job thread. A signal goes from the
 * on_stream_change callback into a set of pending keys; the caller that flips the scheduled flag
 * starts one job, which sleeps, empties the set and hands each key still registered to the
 * re-projector. The provider map and the pending state have separate locks, and the re-projector
 * runs with neither held, so it may call back into the registry.
 */
#include "desktop/provider/providers.h"

#include <thread>

#include "desktop/cloudfiles/sync_roots.h"

namespace drive {

Providers::Providers(std::filesystem::path group_container)
    : m_group_container(std::move(group_container))
{
}

std::shared_ptr<Provider const> Providers::insert(Provider provider)
{
    auto shared = std::make_shared<Provider const>(std::move(provider));
    std::shared_ptr<Provider const> replaced;
    {
        std::unique_lock guard(m_lock);
        replaced = std::exchange(m_providers[shared->root_key], shared);
    }
    // The replaced provider (and possibly its store) is released outside the lock.
    return shared;
}

std::shared_ptr<Provider const> Providers::get(std::string const& root_key) const
{
    std::shared_lock guard(m_lock);
    auto found = m_providers.find(root_key);
    return found == m_providers.end() ? nullptr : found->second;
}

std::shared_ptr<Provider const> Providers::remove(std::string const& root_key)
{
    std::unique_lock guard(m_lock);
    auto found = m_providers.find(root_key);
    if (found == m_providers.end())
        return nullptr;
    // Taken out before the erase destroys the slot. The caller receives the reference, so the
    // provider cannot be destroyed while the lock is held.
    auto provider = std::move(found->second);
    m_providers.erase(found);
    return provider;
}

std::vector<std::shared_ptr<Provider const>> Providers::list() const
{
    std::shared_lock guard(m_lock);
    std::vector<std::shared_ptr<Provider const>> providers;
    providers.reserve(m_providers.size());
    for (auto const& [key, provider] : m_providers)
        providers.push_back(provider);
    return providers;
}

void Providers::signal(std::string const& root_key)
{
    std::chrono::milliseconds coalescing;
    {
        std::lock_guard guard(m_pending_lock);
        m_pending_roots.insert(root_key);
        coalescing = m_coalescing;
    }
    // The key is already in the set here. If the flag is up, the scheduled pass has yet to clear
    // it and will take the set only after that, so it finds this key.
    if (m_scheduled.exchange(true))
        return;
    // The registry is held only for the pass itself, not while the pass waits: one dropped
    // meanwhile (the service ending) ends it.
    std::weak_ptr<Providers> weak = weak_from_this();
    bool started = m_jobs.spawn("provider-signal", [weak, coalescing] {
        std::this_thread::sleep_for(coalescing);
        if (auto self = weak.lock())
            self->run_signal_pass();
    });
    // With no thread to clear the flag, every later signal would return early. The key stays
    // pending for the next pass that does start.
    if (!started)
        m_scheduled = false;
}

void Providers::run_signal_pass()
{
    // Cleared before the keys are taken: a later signal either lands in this pass's set or
    // starts the next pass.
    m_scheduled = false;
    std::set<std::string> keys;
    std::function<void(std::string const&)> reprojector;
    {
        std::lock_guard guard(m_pending_lock);
        keys.swap(m_pending_roots);
        reprojector = m_reprojector;
    }
    for (auto const& key : keys) {
        if (get(key) && reprojector)
            reprojector(key);
    }
}

void Providers::set_reprojector(std::function<void(std::string const& root_key)> reprojector)
{
    std::lock_guard guard(m_pending_lock);
    m_reprojector = std::move(reprojector);
}

void Providers::set_coalescing(std::chrono::milliseconds coalescing)
{
    std::lock_guard guard(m_pending_lock);
    m_coalescing = coalescing;
}

std::function<void()> on_stream_change(std::shared_ptr<Providers> const& providers, std::string root_key)
{
    // Holds the registry weakly, so a store kept alive by the registry does not keep the registry
    // alive in turn.
    return [weak = std::weak_ptr<Providers>(providers), root_key = std::move(root_key)] {
        if (auto registry = weak.lock())
            registry->signal(root_key);
    };
}

void disconnect_all_roots(Providers const& providers, SyncRoots& roots)
{
    for (auto const& provider : providers.list())
        (void)roots.detach_sync_root(provider->root_key);
}

}
