#include "desktop/platform/quit_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <unistd.h>

namespace drive {

namespace {

constexpr int taken_signals[] = { SIGINT, SIGTERM };

// A signal handler is handed nothing but the signal's number, so the pipe it writes to is the
// one process-wide slot here; -1 while no QuitSignals lives.
std::atomic<int> handler_pipe { -1 };

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free atomic");

void on_quit_signal(int number)
{
    int saved = errno;
    int fd = handler_pipe.load(std::memory_order_acquire);
    if (fd >= 0) {
        // One byte is written whole or not at all; a pipe full of unread quits loses nothing.
        auto byte = static_cast<unsigned char>(number);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

sigset_t quit_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : taken_signals)
        sigaddset(&set, number);
    return set;
}

}

struct QuitSignals::Previous {
    struct sigaction actions[std::size(taken_signals)];
};

Result<std::unique_ptr<QuitSignals>> QuitSignals::install()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(CoreError::from_errno(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // The handler must never block: a full pipe already says "quit".
    if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0)
        return fail(CoreError::from_errno(errno));
    int expected = -1;
    if (!handler_pipe.compare_exchange_strong(expected, write_end.get()))
        return fail(CoreError::invalid_value("the quit signals are taken already"));
    std::unique_ptr<QuitSignals> signals(new QuitSignals(std::move(read_end), std::move(write_end)));
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (size_t i = 0; i < std::size(taken_signals); ++i)
        ::sigaction(taken_signals[i], &action, &signals->m_previous->actions[i]);
    return signals;
}

QuitSignals::QuitSignals(UniqueFd read_end, UniqueFd write_end)
    : m_read_end(std::move(read_end))
    , m_write_end(std::move(write_end))
    , m_previous(std::make_unique<Previous>())
{
}

QuitSignals::~QuitSignals()
{
    for (size_t i = 0; i < std::size(taken_signals); ++i)
        ::sigaction(taken_signals[i], &m_previous->actions[i], nullptr);
    // A handler running on another thread at this very moment may still write to the pipe as it
    // closes: destroy this only when no signal is expected.
    handler_pipe.store(-1, std::memory_order_release);
}

void QuitSignals::block_in_this_thread()
{
    sigset_t set = quit_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int QuitSignals::wait()
{
    sigset_t set = quit_set();
    sigset_t old;
    ::pthread_sigmask(SIG_UNBLOCK, &set, &old);
    unsigned char byte = 0;
    while (true) {
        ssize_t got = ::read(m_read_end.get(), &byte, 1);
        if (got == 1)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        // The pipe cannot end while this object holds its write end; anything else is a
        // request to quit rather than a reason to spin.
        byte = SIGTERM;
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return byte;
}

}
