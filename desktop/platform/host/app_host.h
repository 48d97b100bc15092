#pragma once

// Everything the application shell asks of the host that carries it: the main window with the
// web client, the calls and events between page and native side, the main-thread queue, the
// tray, and the system facilities (one instance, launch at login, deep links, opening links,
// notifications). GtkHost is the desktop implementation; tests drive the shell through a fake.
//
// Threads: emit, post, has_main_window, clear_web_view_cache and show_notification may be called from any
// thread (status listeners raise notifications on the publishing thread). Everything else
// belongs to the main thread, the one that runs run(); the handlers are called there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "desktop/platform/host/app_events.h"
#include "desktop/platform/host/call_reply.h"
#include "desktop/platform/host/shared_states.h"

namespace drive {

// A picture for the tray: width × height pixels, 4 bytes each (red, green, blue, alpha, not
// premultiplied), rows from the top.
struct TrayPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;

    friend bool operator==(TrayPicture const&, TrayPicture const&) = default;
};

// One row of the tray menu. Texts are shown literally: no mnemonics, no accelerators.
struct MenuEntry {
    enum class Kind : uint8_t { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;

    static MenuEntry item(std::string id, std::string text, bool enabled = true)
    {
        return { Kind::Item, std::move(id), std::move(text), enabled };
    }
    static MenuEntry separator() { return { Kind::Separator, {}, {}, true }; }

    friend bool operator==(MenuEntry const&, MenuEntry const&) = default;
};

enum class WindowRequest : uint8_t { Unminimize, Show, Focus, Hide };

// The system facilities the application asks of its host at start-up, in this order.
enum class HostFacility : uint8_t { SingleInstance, LaunchAtLogin, SelfUpdate, DeepLinks, Opener, Notifications };

// A handler's answer to a close or an exit request.
enum class Verdict : uint8_t { Allow, Refuse };

// Also what the sync service asks of the application (AppEvents).
class AppHost : public AppEvents {
public:
    using CallHandler = std::function<bool(HostCall const& call, std::shared_ptr<CallReply> reply)>;
    using CloseHandler = std::function<Verdict()>;
    using ExitHandler = std::function<Verdict(int code)>;
    using MenuHandler = std::function<void(std::string const& id)>;
    using SecondInstanceHandler = std::function<void(std::vector<std::string> const& arguments, std::string const& working_folder)>;
    using LinkListener = std::function<void(std::vector<std::string> const& links)>;

    ~AppHost() override = default;

    // Asks for one system facility before the loop runs. A host whose facilities are always
    // there (GtkHost) has nothing to do.
    virtual void register_facility(HostFacility facility) { (void)facility; }

    // Runs the event loop on the calling thread, which becomes the main thread. `ready` runs
    // once on it when the loop is up. Returns the exit code once an exit request was allowed.
    virtual int run(std::function<void()> ready) = 0;

    // Queues `task` to run on the main thread and returns at once; never waits for the loop.
    virtual void post(std::function<void()> task) = 0;

    // Sends an event with a JSON payload (text) to every listener of the page. Any thread; never
    // waits for the page. False when it could not be sent; senders go on either way.
    bool emit(std::string const& event, std::string const& payload_json) override = 0;

    // The window "main". has_main_window may be asked from any thread.
    bool has_main_window() override = 0;
    virtual Result<void> window_request(WindowRequest request) = 0;
    // Decides each close request of the main window (the user's, or the window manager's).
    virtual void set_close_handler(CloseHandler handler) = 0;

    // Decides each exit request (SIGTERM, SIGINT, exit()). A refused request leaves the loop
    // running.
    virtual void set_exit_handler(ExitHandler handler) = 0;
    // Raises an exit request with `code`; once allowed, run() returns `code`.
    virtual void exit(int code) = 0;

    // Calls from the page. The handler answers through the reply (now or later, on any thread)
    // and returns false for a name it does not know; the host then rejects the call with
    // "Command <name> not found".
    virtual void set_call_handler(CallHandler handler) = 0;

    // Asks the main window's web view to clear its browsing data. `reply` is called at most once,
    // on any thread, with nothing on success or the host's error text. It may never be called.
    void clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply) override = 0;

    // Single instance: a later launch of the program hands its whole command line (program path
    // first) and its working folder to this handler, on the main thread, and ends.
    virtual void set_second_instance_handler(SecondInstanceHandler handler) = 0;

    // Launch at login, with "--hidden" as the start command's one argument.
    virtual Result<bool> launch_at_login_enabled() = 0;
    virtual Result<void> set_launch_at_login(bool enabled) = 0;

    // Deep links of the application's URL scheme.
    // Makes this program the current user's handler of the scheme.
    virtual Result<void> register_url_scheme() = 0;
    // The links among the arguments this process was started with.
    virtual Result<std::vector<std::string>> start_links() = 0;
    // Receives the links of every later call of offer_links (from a second launch).
    virtual void set_link_listener(LinkListener listener) = 0;
    // Passes the arguments that are links of the scheme on to the listener.
    virtual void offer_links(std::vector<std::string> const& arguments) = 0;

    // Opens an http, https, mailto or tel address, or a folder, in the user's default handler.
    virtual Result<void> open_uri(std::string const& uri) = 0;

    // Shows a desktop notification. The title is plain text; the body is shown as text too
    // (whatever markup it holds is not interpreted).
    virtual Result<void> show_notification(std::string const& title, std::string const& body) = 0;

    // The tray icon, known by an id, with a picture, a menu and a tooltip.
    virtual Result<void> tray_create(std::string const& id, TrayPicture const& picture) = 0;
    virtual bool has_tray(std::string const& id) = 0;
    virtual Result<void> tray_set_picture(std::string const& id, TrayPicture const& picture) = 0;
    virtual Result<void> tray_set_menu(std::string const& id, std::vector<MenuEntry> const& menu) = 0;
    virtual Result<void> tray_set_tooltip(std::string const& id, std::string const& tooltip) = 0;
    // Receives the id of each chosen menu entry.
    virtual void set_menu_handler(MenuHandler handler) = 0;
    // Called when the user activates the icon itself (a primary click where the tray reports
    // one).
    virtual void set_tray_activate_handler(std::function<void()> handler) = 0;

    // The application's shared states, by type.
    SharedStates& states() { return m_states; }

private:
    SharedStates m_states;
};

}
