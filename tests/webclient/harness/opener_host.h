#pragma once

#include <functional>
#include <string>

#include "desktop/platform/host/app_host.h"

namespace drive::harness {

// The host PageCalls acts through in the harness, where the page's only way to the system is
// the opener: an address that passes the opener's scope is reported as a line "open <address
// JSON>" (the headless program's form), for the test to read. Everything a window or a tray
// would do is refused: no call of the page reaches it. Thread-safe as long as `say` is.
class OpenerHost final : public AppHost {
public:
    explicit OpenerHost(std::function<void(std::string const& line)> say);

    Result<void> open_uri(std::string const& uri) override;

    int run(std::function<void()> ready) override;
    void post(std::function<void()> task) override;
    bool emit(std::string const& event, std::string const& payload_json) override;
    bool has_main_window() override { return false; }
    Result<void> window_request(WindowRequest request) override;
    void set_close_handler(CloseHandler) override { }
    void set_exit_handler(ExitHandler) override { }
    void exit(int) override { }
    void set_call_handler(CallHandler) override { }
    void clear_web_view_cache(std::function<void(std::optional<std::string> error)> reply) override;
    void set_second_instance_handler(SecondInstanceHandler) override { }
    Result<bool> launch_at_login_enabled() override;
    Result<void> set_launch_at_login(bool enabled) override;
    Result<void> register_url_scheme() override;
    Result<std::vector<std::string>> start_links() override;
    void set_link_listener(LinkListener) override { }
    void offer_links(std::vector<std::string> const&) override { }
    Result<void> show_notification(std::string const& title, std::string const& body) override;
    Result<void> tray_create(std::string const& id, TrayPicture const& picture) override;
    bool has_tray(std::string const&) override { return false; }
    Result<void> tray_set_picture(std::string const& id, TrayPicture const& picture) override;
    Result<void> tray_set_menu(std::string const& id, std::vector<MenuEntry> const& menu) override;
    Result<void> tray_set_tooltip(std::string const& id, std::string const& tooltip) override;
    void set_menu_handler(MenuHandler) override { }
    void set_tray_activate_handler(std::function<void()>) override { }

private:
    std::function<void(std::string const& line)> const m_say;
};

}
