#pragma once

// The application host without a display: the program's "--headless" mode. Everything the page
// would be told, and the stand-in window's requests, are lines on the output; calls of the page
// and events of the desktop arrive as lines on the input.
//
// Output lines:
//   event <name> <payload JSON>
//   reply <n> ok <JSON> | reply <n> bytes <base64> | reply <n> err <JSON string>
//   window <unminimize|show|focus|hide|closed>
//   open <address JSON>
//   notification <title JSON> <body JSON>
// Input lines:
//   call <n> <name> <arguments JSON object>   a call of the page, answered by "reply <n> …";
//                                             it stands for the application's own page in the
//                                             window "main", so host commands ("plugin:…") are
//                                             decided by PageCalls as the window's are
//   close                                     the user closes the window
//   exit                                      the system asks the program to end
//   menu <id>                                 a tray menu entry is chosen
//   launch <arguments JSON array> <folder JSON string>   a later launch of the program
// SIGTERM and SIGINT (through QuitSignals) are exit requests too. Lines that do not parse are
// ignored.
//
// Every event is written, whether or not a subscription asked for it: the reader of the lines
// keeps its own subscriptions.
//
// The window is a stand-in that exists until a close is allowed; the web view has no browsing
// data to clear; launch at login and the URL scheme are kept in memory only (nothing is
// written to the user's desktop settings); the tray is kept in memory.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/host/app_host.h"
#include "desktop/platform/host/page_calls.h"
#include "desktop/platform/quit_signals.h"
#include "desktop/shell/line_output.h"

namespace drive {

class HeadlessHost final : public AppHost {
public:
    // `arguments`: the command line, program path first. With `input_fd` -1 no lines are read.
    // `signals`, when given, is waited on by a thread of the host's own from run() on: each
    // signal is an exit request.
    HeadlessHost(std::vector<std::string> arguments, std::shared_ptr<LineOutput> output, int input_fd,
        std::shared_ptr<QuitSignals> signals = nullptr);
    ~HeadlessHost() override;

    // Handles one input line, on the calling thread (the main thread); for tests.
    void handle_line(std::string const& line);

    int run(std::function<void()> ready) override;
    void post(std::function<void()> task) override;
    bool emit(std::string const& event, std::string const& payload_json) override;
    bool has_main_window() override;
    Result<void> window_request(WindowRequest request) override;
    void set_close_handler(CloseHandler handler) override { m_close_handler = std::move(handler); }
    void set_exit_handler(ExitHandler handler) override { m_exit_handler = std::move(handler); }
    void exit(int code) override;
    void set_call_handler(CallHandler handler) override { m_call_handler = std::move(handler); }
    void clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply) override;
    void set_second_instance_handler(SecondInstanceHandler handler) override { m_second_instance_handler = std::move(handler); }
    Result<bool> launch_at_login_enabled() override;
    Result<void> set_launch_at_login(bool enabled) override;
    Result<void> register_url_scheme() override { return {}; }
    Result<std::vector<std::string>> start_links() override;
    void set_link_listener(LinkListener listener) override { m_link_listener = std::move(listener); }
    void offer_links(std::vector<std::string> const& arguments) override;
    Result<void> open_uri(std::string const& uri) override;
    Result<void> show_notification(std::string const& title, std::string const& body) override;
    Result<void> tray_create(std::string const& id, TrayPicture const& picture) override;
    bool has_tray(std::string const& id) override;
    Result<void> tray_set_picture(std::string const& id, TrayPicture const& picture) override;
    Result<void> tray_set_menu(std::string const& id, std::vector<MenuEntry> const& menu) override;
    Result<void> tray_set_tooltip(std::string const& id, std::string const& tooltip) override;
    void set_menu_handler(MenuHandler handler) override { m_menu_handler = std::move(handler); }
    void set_tray_activate_handler(std::function<void()> handler) override { (void)handler; }

private:
    void read_input();
    void wait_for_signals();
    void call(std::string const& number, std::string const& name, std::string const& body);

    std::vector<std::string> const m_arguments;
    // Decides calls while the application has registered no PageCalls: nothing granted.
    std::shared_ptr<PageCalls> const m_ungranted;
    std::shared_ptr<LineOutput> const m_output;
    int const m_input_fd;
    std::shared_ptr<QuitSignals> const m_signals;

    std::mutex m_lock;
    std::condition_variable m_posted_changed;
    std::deque<std::function<void()>> m_posted; // guarded by m_lock
    std::optional<int> m_exit_code;             // guarded by m_lock
    bool m_window = true;                       // guarded by m_lock
    bool m_launch_at_login = false;             // guarded by m_lock
    std::optional<std::string> m_tray_id;       // guarded by m_lock

    // Set before run() and used on the main thread only.
    CloseHandler m_close_handler;
    ExitHandler m_exit_handler;
    CallHandler m_call_handler;
    SecondInstanceHandler m_second_instance_handler;
    LinkListener m_link_listener;
    MenuHandler m_menu_handler;
};

}
