#pragma once

#include <atomic>
#include <httplib.h>

#include "core/fs/unique_fd.h"

namespace drive::dev {

// The HTTP server whose idle keep-alive connections cost nothing. The library's own loop waits
// for a connection's next request by checking the socket every 11 ms until the keep-alive time
// runs out: about 18 ms of CPU per second for every idle connection a client keeps open. Here a
// connection between requests sleeps in one poll() that only the next request, the peer's close,
// the keep-alive deadline or the server's stop ends. Every connection sends without delay
// (TCP_NODELAY).
class QuietServer final : public httplib::Server {
public:
    QuietServer();
    // Wakes the idle connections so that they close at once, then stops as the library does.
    // Use this rather than stop(), which would leave each idle connection to its deadline.
    void stop_quietly();

private:
    bool process_and_close_socket(socket_t sock) override;

    UniqueFd m_stopping;                 // an eventfd, readable once stop_quietly was called
    std::atomic<bool> m_stopped { false };
};

}
