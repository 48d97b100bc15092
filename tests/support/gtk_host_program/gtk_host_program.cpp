// The desktop host with a test call handler, started by the real-host tests (and by hand for
// screenshots). With --answers it shows a page that checks binary answers instead. It prints one line on standard output for everything a test checks:
//   ready | report <json> | second <argv json> <cwd> | file <absolute path> | links <json>
//   shown | close | hidden | exit-request | shutdown | menu <id> | scheme <ok|error>
// The data folder is $DRIVE_TEST_DATA.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/util/json.h"
#include "desktop/platform/host/desktop_entries.h"
#include "desktop/platform/host/gtk_host.h"
#include "desktop/platform/host/scheme_links.h"
#include "desktop/shell/deep_links.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/tray.h"

using namespace drive;

namespace {

std::mutex output_lock;

void say(std::string const& line)
{
    std::lock_guard lock(output_lock);
    std::cout << line << std::endl;
}

char const* const test_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik Drive</title>
<style>body{font-family:sans-serif;background:#f8fafc;color:#0f172a;margin:40px}h1{color:#2563eb}</style></head>
<body><h1>Tarvik Drive</h1><p>Test page of the desktop host.</p><p id="status">loading</p>
<script>
const drive = window.__drive;
drive.listen('app://dropped', function (event) {
  drive.invoke('test_report', { what: 'event', event: event.event, payload: event.payload });
  document.getElementById('status').textContent = 'event ' + event.event;
});
async function main() {
  const results = {};
  results.session = await drive.invoke('session_has');
  try { await drive.invoke('x'); results.unknown = 'resolved'; } catch (error) { results.unknown = error; }
  const bytes = await drive.invoke('drop_read', { id: '1' });
  results.isUint8 = bytes instanceof Uint8Array;
  results.bytes = Array.from(bytes);
  results.raw = await drive.invoke('echo_raw', new Uint8Array([7, 8, 9]));
  const response = await fetch('/data.json');
  results.contentType = response.headers.get('content-type');
  results.data = await response.json();
  document.getElementById('status').textContent = 'ready';
  await drive.invoke('test_report', { what: 'results', results: results });
}
main().catch(function (error) { drive.invoke('test_report', { what: 'failure', error: String(error) }); });
</script></body></html>)HTML";

char const* const answers_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik Drive</title></head>
<body><p id="status">loading</p>
<script>
const drive = window.__drive;
function pattern(index) { return (index * 7 + (index >> 8) + (index >> 16)) & 255; }
async function refused(url) {
  try { await fetch(url, { cache: 'no-store' }); return false; } catch (error) { return true; }
}
async function main() {
  const results = { origin: self.origin };
  const every = await drive.invoke('bytes_every_value');
  results.everyIsUint8 = every instanceof Uint8Array;
  results.everyLength = every.length;
  results.everyIntact = every.every(function (value, index) { return value === index; });
  const large = await drive.invoke('bytes_large');
  results.largeLength = large.length;
  let intact = true;
  for (let i = 0; i < large.length && intact; i++) intact = large[i] === pattern(i);
  results.largeIntact = intact;
  results.emptyLength = (await drive.invoke('bytes_empty')).length;
  // The address behind an answer, read once by hand and then again.
  const envelope = await window.webkit.messageHandlers.drive.postMessage({ name: 'bytes_every_value', body: {} });
  results.kind = envelope.kind;
  results.address = envelope.value;
  results.size = envelope.size;
  const first = await fetch(envelope.value + '/0', { cache: 'no-store' });
  results.firstStatus = first.status;
  results.contentType = first.headers.get('content-type');
  results.firstLength = (await first.arrayBuffer()).byteLength;
  results.secondRefused = await refused(envelope.value + '/0');
  results.unknownRefused = await refused(envelope.value.replace(/[0-9a-f]{32}$/, '0'.repeat(32)) + '/0');
  document.getElementById('status').textContent = 'ready';
  await drive.invoke('test_report', { what: 'answers', results: results });
}
main().catch(function (error) { drive.invoke('test_report', { what: 'failure', error: String(error) }); });
</script></body></html>)HTML";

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
    GtkHostSettings settings;
    char const* data = std::getenv("DRIVE_TEST_DATA");
    settings.data_folder = data != nullptr ? data : "/tmp/drive-test-data";
    // Registered as an installed program would be, with its own path.
    settings.program = running_program_path().value_or(std::filesystem::path(argv[0]));
    settings.files["/index.html"] = { "text/html; charset=utf-8", test_page };
    settings.files["/data.json"] = { "application/json", R"({"served":true})" };
    settings.files["/answers.html"] = { "text/html; charset=utf-8", answers_page };
    for (auto const& argument : arguments)
        if (argument == "--answers")
            settings.start_path = "/answers.html";

    GtkHost host(arguments, settings);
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
