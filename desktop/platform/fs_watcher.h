#pragma once

// Watches a folder tree with inotify on a thread of its own and reports each batch of changes.
// Every folder below the root gets a watch; links are never followed, so a link to "/" inside
// the tree watches nothing outside it. Changes the watcher cannot place (a queue overflow, a
// folder that arrived with content, the watch limit) are reported as a batch without paths,
// which tells the receiver to look at the whole tree.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/util/result.h"

namespace drive {

class FsWatcher {
public:
    // The paths one batch touched (absolute); empty when they are unknown.
    using Handler = std::function<void(std::vector<std::filesystem::path> const& paths)>;

    struct Options {
        // How long a batch gathers after its first event before it is read. Short against the
        // runner's own collection of notices, long enough that a burst is one batch.
        std::chrono::milliseconds gather { 50 };
        // Called on the watcher's thread before each read; tests hold the reader here.
        std::function<void()> before_read;
        // inotify_add_watch(2), replaceable because tests cannot lower the system's watch limit.
        std::function<int(int fd, char const* path, uint32_t mask)> add_watch;
    };

    // An inotify instance and the signal that stops it; nothing is watched yet. `thread_name`
    // is cut to the kernel's 15 bytes.
    static Result<std::unique_ptr<FsWatcher>> create(std::string thread_name, Handler handler, Options options);
    static Result<std::unique_ptr<FsWatcher>> create(std::string thread_name, Handler handler)
    {
        return create(std::move(thread_name), std::move(handler), Options {});
    }

    // Stops the thread (waking its blocking wait) and joins it.
    ~FsWatcher();
    FsWatcher(FsWatcher const&) = delete;
    FsWatcher& operator=(FsWatcher const&) = delete;

    // Watches `root` (a folder, not a link) and every folder below it, then starts the thread.
    // Once per watcher. Io when the root cannot be watched. Hitting the watch limit is no error:
    // the watches made are kept and one standard-error line names the folder.
    Result<void> watch(std::filesystem::path const& root);

    // Folders watched now.
    size_t watch_count() const;

private:
    FsWatcher(int inotify_fd, int stop_fd, std::string thread_name, Handler handler, Options options);

    enum class Walk : uint8_t {
        Complete,
        LimitReached,
    };

    void run();
    // Handles one read's events; true when the batch's paths are unknown.
    bool handle_events(char const* buffer, size_t length, std::vector<std::filesystem::path>& paths, bool& rewalk,
        std::map<uint32_t, std::string>& moves_out);
    Walk add_tree(std::string const& relative);
    bool add_one(std::string const& relative, Walk& outcome);
    void record(int watch, std::string const& relative);
    void forget(int watch);
    void forget_tree(std::string const& relative);
    void rename_tree(std::string const& from, std::string const& to);
    std::vector<std::pair<std::string, int>> tree_watches(std::string const& relative) const;
    std::filesystem::path full_path(std::string const& relative) const;

    int const m_inotify;
    int const m_stop;
    std::string const m_thread_name;
    Handler const m_handler;
    Options const m_options;
    std::filesystem::path m_root; // set by watch() before the thread starts
    std::thread m_thread;
    bool m_limit_reported = false; // the watch limit was named once already; walks only

    // Changed by watch() before the thread starts, then only by the thread; the lock lets
    // watch_count() read them from elsewhere.
    mutable std::mutex m_lock;
    std::unordered_map<int, std::string> m_folders; // guarded by m_lock: watch → folder below the root ("" = root)
    std::map<std::string, int> m_watches;           // guarded by m_lock: the same, by folder
};

}
