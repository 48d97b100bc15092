#pragma once

// The programs a test starts end with the test process, however that ends. A test runner that
// stops a run at its time limit, or a Ctrl-C, ends the test process without running a single
// destructor, and a child in a process group of its own would live on.
//
// - end_with_parent, called in the child between fork and exec: the kernel kills the child when
//   the thread that forked it ends (for a test, the test process), even by SIGKILL.
// - GroupGuard: what the child starts in its process group (a script's programs) has another
//   parent; a watcher process waits on a connection that only the test process holds and, when
//   it ends without a word, kills the whole group.

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace drive::test {

// Between fork and exec only (async-signal-safe). `parent` is getpid() taken before the fork: a
// parent that is already gone ends the child at once.
inline void end_with_parent(pid_t parent) noexcept
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
}

class GroupGuard {
public:
    // Watches the process group `group`. Does nothing when the watcher cannot be started.
    explicit GroupGuard(pid_t group)
    {
        // A socket rather than a pipe: the word to a watcher that was killed raises no SIGPIPE.
        int fds[2];
        if (group <= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        m_watcher = ::fork();
        if (m_watcher == 0) {
            // Only async-signal-safe calls: the test process may run other threads.
            int watch = fds[0];
            // Ctrl-C and a runner's SIGTERM go to the test's whole group, this process included:
            // it must outlive the test process to do its work.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            for (int number : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
                ::sigaction(number, &ignore, nullptr);
            // No other descriptor may stay open here: a copy of another guard's connection would
            // keep that guard from ever seeing its end.
            if (watch > 0)
                ::syscall(SYS_close_range, 0u, static_cast<unsigned>(watch - 1), 0u);
            ::syscall(SYS_close_range, static_cast<unsigned>(watch + 1), ~0u, 0u);
            char word = 0;
            ssize_t got;
            while ((got = ::read(watch, &word, 1)) < 0 && errno == EINTR) {
            }
            if (got == 0)
                ::kill(-group, SIGKILL);
            ::_exit(0);
        }
        ::close(fds[0]);
        if (m_watcher < 0) {
            ::close(fds[1]);
            return;
        }
        m_connection = fds[1];
    }
    // dismiss().
    ~GroupGuard() { dismiss(); }
    GroupGuard(GroupGuard const&) = delete;
    GroupGuard& operator=(GroupGuard const&) = delete;

    // The watcher ends without killing anything; call it once the group is dealt with.
    void dismiss()
    {
        if (m_connection >= 0) {
            char word = 1;
            (void)::send(m_connection, &word, 1, MSG_NOSIGNAL);
            ::close(m_connection);
            m_connection = -1;
        }
        if (m_watcher > 0) {
            while (::waitpid(m_watcher, nullptr, 0) < 0 && errno == EINTR) {
            }
            m_watcher = -1;
        }
    }

private:
    pid_t m_watcher = -1;
    int m_connection = -1; // held by the test process alone: ends when it does
};

}
