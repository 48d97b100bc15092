#pragma once

#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/context/window_icon.h"
#include "desktop/platform/host/app_host.h"
#include "desktop/platform/host/page_view.h"

namespace drive {

struct GtkHostSettings {
    std::string application_id = "com.velmora.drive";
    // The window "main": title, size and smallest size (logical pixels), and its icon (none: the
    // window has none). It is created hidden.
    std::string title = "Tarvik Drive";
    int width = 1200;
    int height = 800;
    int min_width = 800;
    int min_height = 560;
    std::optional<RgbaImage> window_icon;
    // The web view: its data folder, what it serves, where it may go, where downloads land.
    PageViewSettings page;
    // The program that launch at login and the URL scheme start: an installed program's stable
    // path. Empty: this copy is not installed (it runs from a build tree), and it never puts
    // itself into the user's desktop settings: launch at login answers an error and the URL
    // scheme is not registered (links on the command line still arrive).
    std::filesystem::path program;
    // Where the tray's pictures are written; empty: "$XDG_RUNTIME_DIR/com.velmora.drive/icons",
    // else a private folder under the temporary folder.
    std::filesystem::path icon_folder;
    // The bytes of each part in which the page fetches a binary answer; 0 for the default.
    size_t answer_part_size = 0;
    // Asked once, on the main thread, when this launch turns out to be the first instance on
    // its session bus (or there is no bus), before the window or anything else starts; false
    // ends run() with status 1 (the callee says why). A later launch never asks: it hands its
    // command line to the running one.
    std::function<bool()> claim_first_instance;
};

// The desktop host: GTK 3 with one window showing the web client in WebKitGTK.
// - One instance per user: a GApplication on the session bus. A later launch sends its
//   arguments and working folder to the running one and ends.
// - The window shows the web client in a PageView (page_view.h): its files from memory on the
//   secure, CORS-enabled "app" scheme, calls through the bridge and PageCalls, events through
//   evaluate_javascript, developer tools in debug builds only.
// - The tray is a StatusNotifierItem (libayatana-appindicator). It reports no primary click and
//   shows no tooltip: the menu opens on any click, the tooltip's first line becomes the title,
//   and a middle click chooses the menu entry "open-app".
// - Notifications go through libnotify; launch at login is the autostart entry; the scheme
//   handler is a desktop entry made the default for "x-scheme-handler/tarvik-drive" (both only
//   for an installed program, see GtkHostSettings::program).
// - SIGTERM and SIGINT are exit requests.
class GtkHost final : public AppHost {
public:
    // `arguments` is the command line, program path first. GTK is initialised by run().
    GtkHost(std::vector<std::string> arguments, GtkHostSettings settings);
    ~GtkHost() override;
    GtkHost(GtkHost const&) = delete;
    GtkHost& operator=(GtkHost const&) = delete;

    // Whether a display can be opened (GTK can start here).
    static bool display_available();

    // Returns the exit code. In a second launch this hands the arguments over and returns at
    // once without calling `ready`.
    int run(std::function<void()> ready) override;
    void post(std::function<void()> task) override;
    bool emit(std::string const& event, std::string const& payload_json) override;

    bool has_main_window() override;
    Result<void> window_request(WindowRequest request) override;
    void set_close_handler(CloseHandler handler) override;
    void set_exit_handler(ExitHandler handler) override;
    void exit(int code) override;
    void set_call_handler(CallHandler handler) override;
    void clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply) override;
    void set_second_instance_handler(SecondInstanceHandler handler) override;

    Result<bool> launch_at_login_enabled() override;
    Result<void> set_launch_at_login(bool enabled) override;
    Result<void> register_url_scheme() override;
    Result<std::vector<std::string>> start_links() override;
    void set_link_listener(LinkListener listener) override;
    void offer_links(std::vector<std::string> const& arguments) override;
    Result<void> open_uri(std::string const& uri) override;
    Result<void> show_notification(std::string const& title, std::string const& body) override;

    Result<void> tray_create(std::string const& id, TrayPicture const& picture) override;
    bool has_tray(std::string const& id) override;
    Result<void> tray_set_picture(std::string const& id, TrayPicture const& picture) override;
    Result<void> tray_set_menu(std::string const& id, std::vector<MenuEntry> const& menu) override;
    Result<void> tray_set_tooltip(std::string const& id, std::string const& tooltip) override;
    void set_menu_handler(MenuHandler handler) override;
    void set_tray_activate_handler(std::function<void()> handler) override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// A menu text as the tray's menu bridge shows it literally: "_" doubled, since the bridge reads a
// single one as a mnemonic mark.
std::string literal_menu_label(std::string const& text);

}
