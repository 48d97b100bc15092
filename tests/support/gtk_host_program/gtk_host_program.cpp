// The desktop host with a test call handler, started by the real-host tests (and by hand for
// screenshots). It prints one line on standard output for everything a test checks:
//   ready | report <json> | second <argv json> <cwd> | file <absolute path> | links <json>
//   shown | close | hidden | exit-request | shutdown | menu <id> | scheme <ok|error>
// The page it shows is chosen by an option: none, the page of calls, events and dropped files;
// --answers, binary answers; --bridge, how far the page and others reach the native side;
// --leave (with --open-top-frame, which lets the top frame leave the app origin), a page that
// sends the top frame to $DRIVE_TEST_ORIGIN/foreign.html.
// The data folder is $DRIVE_TEST_DATA; $DRIVE_TEST_ORIGIN (default http://127.0.0.1:9) is the
// test's loopback server, which stands for the API, block gateway and office-document hosts in
// the pages' security policy and in the window's navigation rules.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/util/json.h"
#include "desktop/context/app_configuration.h"
#include "desktop/context/access_tables.h"
#include "desktop/platform/host/desktop_entries.h"
#include "desktop/platform/host/gtk_host.h"
#include "desktop/platform/host/page_calls.h"
#include "desktop/platform/host/scheme_links.h"
#include "desktop/shell/deep_links.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/tray.h"
#include "tests/support/gtk_host_program/test_pages.h"

using namespace drive;

namespace {

std::mutex output_lock;

void say(std::string const& line)
{
    std::lock_guard lock(output_lock);
    std::cout << line << std::endl;
}

// The sync service and updater as the tray sees them: a fixed status of two drives.
class TestServices final : public ShellServices {
public:
    explicit TestServices(AppHost& host)
        : m_host(host)
    {
    }
    SyncStatusView sync_status() override
    {
        SyncStatusView status;
        status.state = "up_to_date";
        status.paused = m_paused;
        for (auto const* name : { "a_b", "Documents" }) {
            DriveStatusView drive;
            drive.namespace_id = name;
            drive.organization_name = "Acme";
            drive.kind = "personal";
            drive.folder = std::string("/home/u/Tarvik Drive/") + name;
            drive.state = "up_to_date";
            drive.today_upload_bytes = 1536000;
            status.namespaces.push_back(drive);
        }
        return status;
    }
    std::optional<std::string> ready_update_version() override { return std::nullopt; }
    NotificationSwitches notification_switches() override { return {}; }
    void on_sync_status(SyncListener) override { }
    void on_update_status(UpdateListener) override { }
    void set_paused(bool paused) override { m_paused = paused; }
    std::optional<std::string> drive_folder(std::string const&) override { return std::nullopt; }
    std::string sync_folder() override { return "/"; }
    void check_updates() override { }
    void install_update() override { }
    void request_quit() override { m_host.exit(0); }
    void set_overlay_labels(std::map<std::string, std::string>) override { }

private:
    AppHost& m_host;
    std::atomic<bool> m_paused { false };
};

std::string with_origin(std::string text, std::string const& origin)
{
    for (size_t at = text.find("@ORIGIN@"); at != std::string::npos; at = text.find("@ORIGIN@"))
        text.replace(at, 8, origin);
    return text;
}

TrayLabels english()
{
    TrayLabels labels;
    labels.tooltip = "Tarvik Drive";
    labels.stats = "Today: \u2191 {up} \u00b7 \u2193 {down}";
    labels.synced = "Up to date";
    labels.folder = "{name}: {state}";
    labels.choose = "Choose folders";
    labels.pause = "Pause";
    labels.resume = "Resume";
    labels.open_folder = "Open folder";
    labels.open_app = "Open Tarvik Drive";
    labels.check_updates = "Check for updates";
    labels.quit = "Quit";
    return labels;
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    auto has = [&arguments](std::string_view option) { return std::find(arguments.begin(), arguments.end(), option) != arguments.end(); };
    char const* data = std::getenv("DRIVE_TEST_DATA");
    char const* origin_variable = std::getenv("DRIVE_TEST_ORIGIN");
    std::string origin = origin_variable != nullptr ? origin_variable : "http://127.0.0.1:9";
    auto policy = security_policy_text(BuildSettings { origin, origin, origin, "" });
    auto tables = host_access_tables();
    if (!policy || !tables) {
        say("setup error");
        return 1;
    }
    auto page = [&](char const* html) {
        return WebAnswer { 200, "text/html; charset=utf-8", { { "Content-Security-Policy", *policy } }, with_origin(html, origin) };
    };
    auto script = [](char const* js) { return WebAnswer { 200, "text/javascript", {}, js }; };

    GtkHostSettings settings;
    settings.page.data_folder = data != nullptr ? data : "/tmp/drive-test-data";
    settings.page.serve = serve_files({
        { "/index.html", page(test_pages::index_html) },
        { "/index.js", script(test_pages::index_js) },
        { "/data.json", WebAnswer { 200, "application/json", {}, R"({"served":true})" } },
        { "/answers.html", page(test_pages::answers_html) },
        { "/answers.js", script(test_pages::answers_js) },
        { "/bridge.html", page(test_pages::bridge_html) },
        { "/bridge.js", script(test_pages::bridge_js) },
        { "/leave.html", page(test_pages::leave_html) },
        { "/leave.js", script(test_pages::leave_js) },
    });
    settings.page.start_path = has("--answers") ? "/answers.html" : has("--bridge") ? "/bridge.html" : has("--leave") ? "/leave.html" : "/index.html";
    settings.page.navigation.frame_origins = { origin };
    settings.page.navigation.form_origins = { origin };
    settings.page.navigation.opener_scope = tables->module_scopes.at("opener");
    settings.page.confine_top_frame = !has("--open-top-frame");
    // A 24 × 16 icon, opaque red with one blue pixel at (1, 0).
    RgbaImage icon { 24, 16, std::vector<uint8_t>(24 * 16 * 4, 0) };
    for (size_t at = 0; at < icon.rgba.size(); at += 4) {
        icon.rgba[at] = 255;
        icon.rgba[at + 3] = 255;
    }
    icon.rgba[4] = 0;
    icon.rgba[6] = 255;
    settings.window_icon = icon;
    // Registered as an installed program would be, with its own path.
    settings.program = running_program_path().value_or(std::filesystem::path(argv[0]));

    GtkHost host(arguments, settings);
    host.states().manage(std::make_shared<PageCalls>(std::make_shared<AccessTables const>(std::move(*tables)), "0.1.0"));
    host.states().manage(std::make_shared<DeepLinks>());
    auto services = std::make_shared<TestServices>(host);
    auto notifications = std::make_shared<NotificationState>();
    std::atomic<bool> quitting { false };
    std::atomic<bool> exit_allowed { false };

    auto start_quit = [&] {
        if (quitting.exchange(true))
            return;
        std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            say("shutdown");
            exit_allowed = true;
            host.exit(0);
        }).detach();
    };

    host.set_call_handler([&](HostCall const& call, std::shared_ptr<CallReply> reply) {
        if (call.name == "session_has") {
            reply->resolve_json("false");
        } else if (call.name == "session_token") {
            // What a page that reached the handler would take away.
            say("session_token called");
            reply->resolve_json("\"secret-token\"");
        } else if (call.name == "test_emit") {
            host.emit("app://navigate", R"({"route":"sync"})");
            host.emit("sync://status", R"({"state":"idle"})");
            host.emit("test://done", "null");
            reply->resolve_json("null");
        } else if (call.name == "drop_read") {
            reply->resolve_bytes(std::string("\x00\x01\xfe\xff", 4));
        } else if (call.name == "bytes_every_value") {
            std::string bytes;
            for (int value = 0; value < 256; ++value)
                bytes += static_cast<char>(value);
            reply->resolve_bytes(std::move(bytes));
        } else if (call.name == "bytes_large") {
            // 9 MiB and a little more (parts of 4 MiB and a short one), in a pattern that shows a
            // shifted or repeated chunk.
            std::string bytes((9 << 20) + 3, '\0');
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>((i * 7 + (i >> 8) + (i >> 16)) & 255);
            reply->resolve_bytes(std::move(bytes));
        } else if (call.name == "bytes_empty") {
            reply->resolve_bytes("");
        } else if (call.name == "echo_raw") {
            reply->resolve_json(call.body_kind == HostCall::BodyKind::Raw ? std::to_string(call.body.size()) : "-1");
        } else if (call.name == "deep_link_take") {
            reply->resolve_json(deep_link_take(host));
        } else if (call.name == "test_report") {
            say("report " + call.body);
            reply->resolve_json("null");
            if (call.body.find("\"results\"") != std::string::npos)
                host.emit("app://dropped", "null");
        } else {
            return false;
        }
        return true;
    });
    host.set_close_handler([&] {
        say("close");
        if (quitting.load())
            return Verdict::Allow;
        (void)host.window_request(WindowRequest::Hide);
        say("hidden");
        return Verdict::Refuse;
    });
    host.set_exit_handler([&](int code) {
        if (exit_allowed.load()) {
            say("exit " + std::to_string(code));
            return Verdict::Allow;
        }
        say("exit-request");
        start_quit();
        return Verdict::Refuse;
    });
    host.set_menu_handler([&](std::string const& id) {
        say("menu " + id);
        handle_menu_event(host, services.get(), id);
    });
    host.set_second_instance_handler([&](std::vector<std::string> const& launch, std::string const& cwd) {
        OrderedJson list = OrderedJson::array();
        for (auto const& argument : launch)
            list.push_back(argument);
        say("second " + write_json(list) + " " + cwd);
        host.offer_links(launch);
        show_main_window(host);
        say("shown");
        for (size_t i = 1; i < launch.size(); ++i) {
            if (launch[i].starts_with("-") || scheme_link(launch[i]))
                continue;
            std::filesystem::path path = launch[i];
            if (path.is_relative())
                path = std::filesystem::path(cwd) / path;
            say("file " + path.string());
        }
    });

    return host.run([&] {
        auto scheme = setup_deep_links(host);
        say(std::string("scheme ") + (scheme ? "ok" : "error " + scheme.error().to_string()));
        host.set_link_listener([&](std::vector<std::string> const& links) {
            receive_deep_links(host, links);
            say("links " + deep_link_take(host));
        });
        if (auto tray = init_tray(host, services, notifications); !tray)
            say("tray error " + tray.error().to_string());
        tray_set_labels(host, *services, *notifications, english());
        bool hidden = false;
        for (auto const& argument : arguments)
            hidden = hidden || argument == "--hidden";
        if (!hidden)
            show_main_window(host);
        say("ready");
    });
}
