#pragma once

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/manifest/local_file.h"
#include "core/util/result.h"

namespace drive {

// A FUSE low-level session mounted on a folder and served by a few threads of this process
// ("cloudfs-fuse"). The mount is made with a watchdog (fusermount3's auto_unmount), so it goes
// away with the process even when the process is killed. Requests may be answered from any
// thread, also after the handler returned.
class FuseSession {
public:
    // Mounts `operations` on `mountpoint` (an existing folder) with `userdata` as the session's
    // user data, and starts `threads` threads. Errors are hresult errors.
    static Result<std::unique_ptr<FuseSession>> mount(std::filesystem::path const& mountpoint,
        fuse_lowlevel_ops const& operations, void* userdata, int threads);

    // A mount left by a process that was killed answers ENOTCONN: it is detached, so that the
    // folder can be used again. Anything else at `folder` is left alone.
    static Result<void> clear_stale_mount(std::filesystem::path const& folder);

    FuseSession(FuseSession const&) = delete;
    FuseSession& operator=(FuseSession const&) = delete;
    // stop().
    ~FuseSession();

    // Ends the threads, unmounts (lazily: processes holding files inside get ENOTCONN) and
    // frees the session. Requests still unanswered are dropped with the connection; answer them
    // first.
    void stop();

    // The kernel's caches: an inode's attributes and pages (length 0: all; offset -1:
    // attributes only), and a name in a folder. Nothing happens once stopped. Never call them
    // from a request handler or with a lock a handler may need.
    void invalidate_inode(fuse_ino_t inode, off_t offset, off_t length);
    void invalidate_entry(fuse_ino_t parent, std::string_view name);

private:
    FuseSession() = default;
    void serve();

    fuse_session* m_session = nullptr; // guarded by m_alive
    bool m_stopping = false;           // guarded by m_alive
    UniqueFd m_stop;            // eventfd that wakes the threads
    std::shared_mutex m_alive;  // shared by notifications, exclusive in stop()
    bool m_mounted = false;     // guarded by m_alive
    std::vector<std::thread> m_threads;
};

}
