#pragma once

// Where a call of the page goes, the same in every host: the access tables decide, the four host
// commands the web client uses are carried out here, and the application's own commands go to
// the application's call handler.
//
// Host commands:
//   "plugin:app|version"      -> the application's version text
//   "plugin:event|listen"     {event}           -> a subscription id; the page gets that event
//   "plugin:event|unlisten"   {event, eventId}  -> null; the subscription ends
//   "plugin:opener|open_url"  {url}             -> null once AppHost::open_uri opened it; an
//                               address outside the opener's scope is refused with
//                               "Not allowed to open url <url>"
// Every other granted key answers "Command <name> is not implemented here": the tables grant
// more than this host carries out.
//
// Thread-safe: calls arrive on the main thread, events are asked about from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "desktop/context/access_tables.h"
#include "desktop/platform/host/app_host.h"

namespace drive {

// Who sent a call: the window's and webview's labels, and whether the page is the application's
// own content.
struct CallSource {
    std::string_view window = "main";
    std::string_view webview = "main";
    bool local = true;
};

class PageCalls {
public:
    // Subscriptions a page may hold at once; a page that asks for more is refused.
    static constexpr size_t most_listeners = 4096;

    // With no tables nothing is granted: application commands from local content still pass.
    PageCalls(std::shared_ptr<AccessTables const> tables, std::string version);

    // Answers `call` through `reply`, now or later. Application commands go to `application`,
    // which returns false for a name it does not know ("Command <name> not found").
    void route(AppHost& host, HostCall const& call, CallSource source, std::shared_ptr<CallReply> reply, AppHost::CallHandler const& application);

    // Whether the page holds a subscription to `event`.
    bool listened(std::string_view event) const;

    // Ends every subscription: the page that held them is gone.
    void forget_listeners();

private:
    void host_command(AppHost& host, AccessDecision const& decision, HostCall const& call, CallReply& reply);
    void listen(HostCall const& call, CallReply& reply);
    void unlisten(HostCall const& call, CallReply& reply);
    void open_url(AppHost& host, AccessDecision const& decision, HostCall const& call, CallReply& reply);

    std::shared_ptr<AccessTables const> const m_tables;
    std::string const m_version;

    mutable std::mutex m_lock;
    std::map<std::string, std::set<uint64_t>, std::less<>> m_listeners; // guarded by m_lock
    size_t m_listener_count = 0;                                         // guarded by m_lock
    uint64_t m_next_listener = 1;                                        // guarded by m_lock
};

// "Command " + name + " is not implemented here".
std::string not_implemented_message(std::string_view name);

// Whether `name` may name an event: 1 to 256 letters, digits and "-", "/", ":", "_".
bool is_event_name(std::string_view name);

}
