#pragma once

// SIGINT and SIGTERM as requests to quit, taken the same way whichever thread the kernel hands
// them to. A library may start a thread before main runs (the web engine does), and that thread
// has an empty signal mask: blocking the signals in main and taking them with sigwait leaves
// the kernel free to deliver them there, where their default action ends the process. Here
// their handler only writes the signal's number to a pipe (async-signal-safe), so any thread
// that runs it will do, and one thread reads the pipe.

#include <memory>

#include "core/fs/unique_fd.h"
#include "core/util/result.h"

namespace drive {

class QuitSignals {
public:
    // Installs the handler of SIGINT and SIGTERM (SA_RESTART). One at a time per process: while
    // another lives the answer is InvalidValue. Install it early, before threads start.
    static Result<std::unique_ptr<QuitSignals>> install();

    QuitSignals(QuitSignals const&) = delete;
    QuitSignals& operator=(QuitSignals const&) = delete;
    // Puts back the handlers it replaced. No thread may still be in wait().
    ~QuitSignals();

    // Blocks SIGINT and SIGTERM in the calling thread; threads it starts later inherit that, so
    // that only the waiting thread (and threads nobody here started) ever runs the handler and
    // no call of ours sees EINTR.
    static void block_in_this_thread();

    // Waits for the next SIGINT or SIGTERM, also one that came before the call, and returns its
    // number. The signals are unblocked in the calling thread while it waits, so that one kept
    // pending because every other thread blocks it arrives here.
    int wait();

private:
    QuitSignals(UniqueFd read_end, UniqueFd write_end);

    UniqueFd m_read_end;
    UniqueFd m_write_end; // written by the handler only
    struct Previous;
    std::unique_ptr<Previous> m_previous; // the replaced handlers
};

}
