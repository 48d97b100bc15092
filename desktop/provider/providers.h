#pragma once

// The registry of on-demand drives' providers: what the file system layer needs to answer for
// one drive, keyed by the drive's root key (its store id), and the re-projection that follows
// changes of the drives' stores.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/util/uuid.h"
#include "desktop/cloudfiles/job_threads.h"

namespace drive {

class StreamStore;
class SyncRoots;

struct Provider {
    std::string root_key;     // the drive's store id
    std::string display_name; // the drive folder's name
    std::shared_ptr<StreamStore> store;
    Uuid namespace_id;
};

// Thread-safe; shared (std::shared_ptr) by the sync service, its workers and the file system
// layer. No lock of the registry is held while a store, the platform or a thread is called.
class Providers : public std::enable_shared_from_this<Providers> {
public:
    // `group_container` is the folder the remote wipe clears of provider data.
    explicit Providers(std::filesystem::path group_container);

    // Adds or replaces the provider under its root key.
    std::shared_ptr<Provider const> insert(Provider provider);
    std::shared_ptr<Provider const> get(std::string const& root_key) const;
    // Removes and returns the provider; the sync root itself is left as it is.
    std::shared_ptr<Provider const> remove(std::string const& root_key);
    // In root key order.
    std::vector<std::shared_ptr<Provider const>> list() const;

    // Records that the drive's store changed and makes sure a re-projection pass follows: the
    // pass ("provider-signal") starts `coalescing` after the first signal that finds none
    // scheduled, takes every key signalled until then and re-projects, in key order, each one
    // that still has a provider. A signal arriving during a pass is never lost: the pass takes
    // it or a new one starts. Only for a registry held by a std::shared_ptr.
    void signal(std::string const& root_key);
    // What a pass does for each key: the sync service projects the drive's root again
    // (SyncRoots::spawn_apply). Without one, passes only drop the keys.
    void set_reprojector(std::function<void(std::string const& root_key)> reprojector);
    void set_coalescing(std::chrono::milliseconds coalescing);

    std::filesystem::path const& group_container() const { return m_group_container; }

    // The registry's job threads ("provider-signal"), for waiting and counting.
    JobThreads& jobs() { return m_jobs; }

private:
    void run_signal_pass();

    std::filesystem::path const m_group_container;
    mutable std::shared_mutex m_lock;
    std::map<std::string, std::shared_ptr<Provider const>> m_providers; // guarded by m_lock

    std::mutex m_pending_lock;
    std::set<std::string> m_pending_roots;                   // guarded by m_pending_lock
    std::function<void(std::string const&)> m_reprojector;   // guarded by m_pending_lock
    std::chrono::milliseconds m_coalescing { 250 };          // guarded by m_pending_lock
    std::atomic<bool> m_scheduled { false };
    JobThreads m_jobs;
};

// The change callback a drive's store is opened with (the sync service hands it to the drive's
// worker): each call signals the drive's root key to the registry, which may be gone by then.
std::function<void()> on_stream_change(std::shared_ptr<Providers> const& providers, std::string root_key);

// At quit: disconnects the sync root of every registered provider (errors dropped); the
// providers stay registered.
void disconnect_all_roots(Providers const& providers, SyncRoots& roots);

}
