#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/host/app_host.h"

namespace drive {

// One file the window serves from memory.
struct EmbeddedFile {
    std::string content_type;
    std::string bytes;
};

struct GtkHostSettings {
    std::string application_id = "com.velmora.drive";
    std::string title = "Tarvik Drive";
    // The web view keeps its website data and cache under this folder's "webview" ("data",
    // "cache").
    std::filesystem::path data_folder;
    // The files of the web client by absolute path ("/index.html"), served on the "app" scheme.
    std::map<std::string, EmbeddedFile> files;
    std::string start_path = "/index.html";
    // The program that launch at login and the URL scheme start; empty: this process's own.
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
    int width = 1100;
    int height = 760;
};

// The desktop host: GTK 3 with one window showing the web client in WebKitGTK.
// - One instance per user: a GApplication on the session bus. A later launch sends its
//   arguments and working folder to the running one and ends.
// - The page calls commands through a script message handler with a reply and gets events
//   through evaluate_javascript; its files come from memory on the secure, CORS-enabled "app"
//   scheme.
// - The tray is a StatusNotifierItem (libayatana-appindicator). It reports no primary click and
//   shows no tooltip: the menu opens on any click, the tooltip's first line becomes the title,
//   and a middle click chooses the menu entry "open-app".
// - Notifications go through libnotify; launch at login is the autostart entry; the scheme
//   handler is a desktop entry made the default for "x-scheme-handler/tarvik-drive".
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

// The bridge's JavaScript, injected into every page before its own scripts: window.__drive with
// invoke(name, args) -> Promise and listen(event, callback) -> unlisten.
extern char const* const page_bridge_script;

}
