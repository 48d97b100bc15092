/*
 * Mounts a libfuse low-level session and runs the threads that read and process its requests.
 * mount() sets up the stop event, the session and the mount, then starts threads that stay in
 * serve() until the stop event, an aborted connection or a read error ends them. stop() raises the
 * event, joins the threads and then unmounts and destroys the session, so no thread is left using
 * it. The invalidate calls share m_alive with that teardown.
 */
#include "desktop/platform/cloudfiles/fuse_session.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/epoll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "desktop/platform/cloudfiles/cf_result.h"

namespace drive {

Result<std::unique_ptr<FuseSession>> FuseSession::mount(std::filesystem::path const& mountpoint,
    fuse_lowlevel_ops const& operations, void* userdata, int threads)
{
    // The early returns below rely on the destructor: stop() does nothing while m_session is null,
    // so a half-built session is dropped without an unmount.
    std::unique_ptr<FuseSession> session(new FuseSession());
    session->m_stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!session->m_stop.valid())
        return fail(hresult_from_errno_error(errno));

    // The kernel checks permissions with the backing files' modes; auto_unmount leaves a
    // watchdog that unmounts when this process ends, however it ends.
    char const* arguments[] = { "tarvik-drive", "-o", "default_permissions,auto_unmount,fsname=tarvik-drive,subtype=tarvik",
        nullptr };
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    session->m_session = fuse_session_new(&args, &operations, sizeof operations, userdata);
    fuse_opt_free_args(&args);
    if (session->m_session == nullptr)
        return fail(hresult_error(hresult_fail));
    if (fuse_session_mount(session->m_session, mountpoint.c_str()) != 0) {
        fuse_session_destroy(session->m_session);
        session->m_session = nullptr;
        return fail(hresult_error(hresult_fail));
    }
    session->m_mounted = true;
    // Threads wait in poll() with the stop event, so that stopping never depends on a request.
    int fd = fuse_session_fd(session->m_session);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The threads keep a raw pointer to the session. That holds because stop(), which the
    // destructor calls, joins them before the object goes.
    for (int i = 0; i < threads; ++i)
        session->m_threads.emplace_back([raw = session.get()] { raw->serve(); });
    return session;
}

Result<void> FuseSession::clear_stale_mount(std::filesystem::path const& folder)
{
    struct stat status {};
    // A folder that answers, or that fails in another way such as ENOENT, counts as success and is
    // not touched.
    if (::stat(folder.c_str(), &status) == 0 || errno != ENOTCONN)
        return {};
    if (::geteuid() == 0) {
        if (::umount2(folder.c_str(), MNT_DETACH) != 0)
            return fail(hresult_from_errno_error(errno));
    } else {
        // The mount belongs to this user; fusermount3 may undo it (no shell, no search path
        // beyond the program's name).
        char const* arguments[] = { "fusermount3", "-u", "-q", "-z", "--", folder.c_str(), nullptr };
        pid_t child = 0;
        if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char**>(arguments), environ) != 0)
            return fail(hresult_error(hresult_fail));
        int child_status = 0;
        // The exit status is not looked at; the stat below decides whether the folder answers
        // again.
        while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) { }
    }
    if (::stat(folder.c_str(), &status) != 0)
        return fail(hresult_from_errno_error(errno));
    return {};
}

FuseSession::~FuseSession()
{
    stop();
}

void FuseSession::serve()
{
    pthread_setname_np(pthread_self(), "cloudfs-fuse");
    // libfuse allocates the memory on the first receive and reuses it, so it is freed once, after
    // the loop.
    fuse_buf buffer {};
    int fd = fuse_session_fd(m_session);
    // One thread is woken per request (EPOLLEXCLUSIVE), every thread by the stop event.
    UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event request_event {};
    request_event.events = EPOLLIN | EPOLLEXCLUSIVE;
    request_event.data.fd = fd;
    epoll_event stop_event {};
    stop_event.events = EPOLLIN;
    stop_event.data.fd = m_stop.get();
    if (!poller.valid() || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &request_event) != 0
        || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, m_stop.get(), &stop_event) != 0)
        return;
    while (!fuse_session_exited(m_session)) {
        epoll_event ready[2];
        int count = ::epoll_wait(poller.get(), ready, 2, -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        bool stop = false;
        bool request = false;
        // Both descriptors can be ready in one wake-up. The stop event wins then, and the pending
        // request is left unread.
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.fd == m_stop.get())
                stop = true;
            else if ((ready[i].events & EPOLLIN) != 0)
                request = true;
            else
                stop = true; // the connection was aborted
        }
        if (stop)
            break;
        if (!request)
            continue;
        int received = fuse_session_receive_buf(m_session, &buffer);
        // The descriptor is non-blocking: when another thread took the request first, this one
        // gets -EAGAIN and waits again.
        if (received == -EAGAIN || received == -EINTR)
            continue;
        if (received <= 0)
            break;
        fuse_session_process_buf(m_session, &buffer);
    }
    std::free(buffer.mem);
}

void FuseSession::stop()
{
    std::unique_lock alive(m_alive);
    if (m_session == nullptr || m_stopping)
        return;
    m_stopping = true;
    // Nothing reads the event back, so it stays readable and also wakes a thread that is still
    // busy with a request and returns to epoll_wait later.
    uint64_t one = 1;
    (void)!::write(m_stop.get(), &one, sizeof one);
    // The joins run without the lock. With it held, a thread whose request depends on a
    // notification waiting for m_alive could not finish, and the join would hang.
    alive.unlock();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
    alive.lock();
    if (m_mounted)
        fuse_session_unmount(m_session);
    m_mounted = false;
    fuse_session_destroy(m_session);
    m_session = nullptr;
}

void FuseSession::invalidate_inode(fuse_ino_t inode, off_t offset, off_t length)
{
    // Holding the lock in shared mode keeps stop() from destroying the session during the call,
    // while other notifications may run beside it.
    std::shared_lock alive(m_alive);
    if (m_session != nullptr && m_mounted)
        fuse_lowlevel_notify_inval_inode(m_session, inode, offset, length);
}

void FuseSession::invalidate_entry(fuse_ino_t parent, std::string_view name)
{
    std::shared_lock alive(m_alive);
    if (m_session != nullptr && m_mounted)
        fuse_lowlevel_notify_inval_entry(m_session, parent, name.data(), name.size());
}

}
