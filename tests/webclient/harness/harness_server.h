#pragma once

// The web client in an ordinary browser, served as the window serves it: every path of the
// harness's origin (http://127.0.0.1:<port>) is answered from the program's table of web files
// with the window's security policy (the same answer_request), and the page's calls are decided
// by the same access tables and host commands (PageCalls) as the window's. Application commands
// go to `application` (in the harness, the headless program).
//
// Besides the files, three paths of its own (harness_bridge.h has the page's side):
//   GET  /__host/events?key=<key>        one event stream per page (server-sent events): first a
//                                        message of type "page" naming the page, then one
//                                        [event, payload JSON] pair per event the page listens to
//   POST /__host/invoke                  {key, page, name, body | raw} -> 200 {kind, value[, size]}
//                                        with kind "json", "bytes" or "error", as the window's
//                                        message reply; a body that is not a call with the key
//                                        gets 403 and no answer
//   GET  /__host/answers/<token>/<part>  a part of a binary answer, as in the window
//   POST /__harness/sync-status          {key, status}: for screen tests, `status` (an object)
//                                        answers every local `sync_status` call and is sent at
//                                        once as `sync://status`; while it is set the program's
//                                        own `sync://status` events are held back. `status` null
//                                        hands both back to the program. 204; 403 without the
//                                        key, 400 for any other status.
// A call is the application's own content ("local") when its Origin is the harness's origin:
// from any other origin, granted host commands and application commands are refused as the
// window refuses them. Each page holds its own subscriptions, dropped when its stream ends.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/util/result.h"
#include "desktop/context/generated_context.h"
#include "desktop/platform/host/app_host.h"
#include "tests/webclient/harness/opener_host.h"
#include "tests/webclient/harness/waiting_bytes.h"

namespace httplib {
class Server;
}

namespace drive::harness {

struct HarnessSettings {
    std::string address = "127.0.0.1";
    int port = 0; // 0: any free port
    // Pages with an open event stream at once; a further stream is refused (503).
    size_t most_pages = 64;
    // Events waiting for a page that does not read its stream; past this the oldest are dropped.
    size_t most_queued_events = 4096;
    // How often an idle stream is written to, so that a page that went away is noticed.
    std::chrono::milliseconds stream_check = std::chrono::seconds(2);
};

class HarnessServer {
public:
    using Say = std::function<void(std::string const& line)>;

    // `context` must outlive the server. `say` receives "open <address JSON>" for every address
    // the page's opener passed on.
    HarnessServer(GeneratedContext const& context, AppHost::CallHandler application, Say say, HarnessSettings settings = {});
    // Stops the server (stop()).
    ~HarnessServer();
    HarnessServer(HarnessServer const&) = delete;
    HarnessServer& operator=(HarnessServer const&) = delete;

    // Binds and starts serving on a thread of its own.
    Result<void> start();
    // Ends every event stream, gives up every call still waiting (its request gets 503), and
    // stops serving; returns once no request is being handled.
    void stop();

    // "http://127.0.0.1:<port>", once started.
    std::string origin() const;
    int port() const { return m_port; }
    std::string const& key() const { return m_key; }
    // The init script for pages of this origin (harness_bridge.h).
    std::string init_script() const;

    // Hands an event to every page that listens to it, unless a scripted sync status holds it
    // back. Any thread.
    void deliver(std::string const& event, std::string const& payload_json);

    // Pages whose event stream is open.
    size_t pages() const;

    struct Page;
    struct Waiter;

private:
    void register_routes();
    void deliver_to_pages(std::string const& event, std::string const& payload_json);

    GeneratedContext const& m_context;
    std::shared_ptr<AccessTables const> const m_tables;
    AppHost::CallHandler const m_application;
    HarnessSettings const m_settings;
    std::string const m_key;
    OpenerHost m_host;
    WaitingBytes m_bytes;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_listening_ended { false };
    int m_port = 0; // set by start(), before m_thread runs

    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<Page>> m_pages; // guarded by m_lock
    std::set<std::shared_ptr<Waiter>> m_waiters;          // guarded by m_lock
    uint64_t m_next_page = 1;                             // guarded by m_lock
    bool m_stopping = false;                              // guarded by m_lock
    std::optional<std::string> m_scripted_status;         // guarded by m_lock: JSON of the status
};

}
