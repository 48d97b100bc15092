#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/stream/stream_store.h"
#include "desktop/cloudfiles/known_entries.h"
#include "desktop/platform/cloudfiles/cf_types.h"

namespace drive {

// The paths a root's watcher reports, on their way to its watch thread. Closing wakes the
// thread for good.
class PathChannel {
public:
    void send(std::filesystem::path path);
    void close();
    // Waits for the next path; none once closed and empty. With a limit, none also when it
    // passed.
    std::optional<std::filesystem::path> receive();
    std::optional<std::filesystem::path> receive_for(std::chrono::milliseconds limit);

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::filesystem::path> m_paths; // guarded by m_lock
    bool m_closed = false;                     // guarded by m_lock
};

// A running watch of a root's folder and the channel it feeds. Destroying it stops the watch
// and closes the channel, which ends the root's watch thread.
class RootWatch {
public:
    RootWatch(CfWatch watch, std::shared_ptr<PathChannel> channel)
        : m_watch(std::move(watch))
        , m_channel(std::move(channel))
    {
    }
    RootWatch(RootWatch&&) = default;
    RootWatch& operator=(RootWatch&&) = default;
    ~RootWatch()
    {
        m_watch.stop();
        if (m_channel)
            m_channel->close();
    }

private:
    CfWatch m_watch;
    std::shared_ptr<PathChannel> m_channel;
};

// One connected on-demand drive folder, shared: the table of connected roots, callbacks in
// progress and jobs hold it; the watch thread only weakly.
struct SyncRoot {
    std::string const key;        // root key: the drive's store id; also the callbacks' context
    std::string const name;       // display name
    std::filesystem::path const folder;
    std::filesystem::path const temp_folder; // hydration and settling put temporary copies here
    std::shared_ptr<StreamStore> const store;

    std::mutex connection_lock;
    std::optional<CfConnectionKey> connection; // guarded by connection_lock

    KnownEntries known; // its own lock

    std::mutex token_lock;
    std::optional<std::string> last_token; // guarded by token_lock; none: rebuild from the disk

    std::mutex watcher_lock;
    std::optional<RootWatch> watcher; // guarded by watcher_lock

    std::mutex apply_lock; // no data: held by a projection for its whole run
    // No data: held by settle_path, so that the watch thread, a deferred settle and a rename's
    // target folder never register one new file twice.
    std::mutex settle_lock;

    // Set once the root left the table; a projection still running stops between actions.
    std::atomic<bool> detached { false };

    SyncRoot(std::string key, std::string name, std::filesystem::path folder, std::filesystem::path temp_folder,
        std::shared_ptr<StreamStore> store)
        : key(std::move(key))
        , name(std::move(name))
        , folder(std::move(folder))
        , temp_folder(std::move(temp_folder))
        , store(std::move(store))
    {
    }

    std::optional<std::string> token()
    {
        std::lock_guard guard(token_lock);
        return last_token;
    }
    void set_token(std::optional<std::string> token)
    {
        std::lock_guard guard(token_lock);
        last_token = std::move(token);
    }
};

}
