#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace drive {

// The background jobs of the on-demand drive folders (projections, settles, fetches,
// hydrations, watch loops): each runs on a detached thread of its own, named, and nobody joins
// it. This object only counts them, so that a caller can wait until none runs (tests, and the
// end of the program's use of the folders). Safe from any thread; the threads may outlive it.
class JobThreads {
public:
    JobThreads();
    JobThreads(JobThreads const&) = delete;
    JobThreads& operator=(JobThreads const&) = delete;

    // Starts `body` on a detached thread named `name` (cut to the kernel's 15 bytes). False when
    // no thread could be started; the job then never runs. A loop that lives as long as what it
    // serves (`loop` true) is not waited for.
    bool spawn(std::string const& name, std::function<void()> body, bool loop = false);

    // Waits until no job but the loops runs (jobs started meanwhile included). False when
    // `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::minutes(10)) const;

    size_t running() const;
    // Jobs started so far under `name`.
    size_t started(std::string const& name) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}
