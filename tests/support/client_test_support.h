#pragma once

// The client brought up the way the program does it (configure_host, then setup_app) over a
// FakeHost, in temporary home and data folders, against a given API base; and calls made as the
// page makes them, waited for on the test's thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell/app.h"
#include "desktop/shell/command_table.h"
#include "desktop/platform/overlay_socket.h"
#include "desktop/shell/overlay_server.h"
#include "desktop/shell/task_pool.h"
#include "tests/support/fake_host.h"
#include "tests/support/temporary_folder.h"

namespace drive::test {

// One answer as the page sees it.
struct PageAnswer {
    CallAnswer::Kind kind = CallAnswer::Kind::Json;
    std::string text;

    friend bool operator==(PageAnswer const&, PageAnswer const&) = default;
};
inline PageAnswer ok(std::string text) { return { CallAnswer::Kind::Json, std::move(text) }; }
inline PageAnswer err(std::string text) { return { CallAnswer::Kind::Rejection, std::move(text) }; }
inline std::ostream& operator<<(std::ostream& out, PageAnswer const& answer)
{
    char const* kinds[] = { "ok", "bytes", "err" };
    return out << kinds[int(answer.kind)] << " " << answer.text;
}

// Sends one call through the dispatcher and waits for its answer (none after `limit`).
inline std::optional<PageAnswer> page_call(AppHost& host, HostCall const& call, std::chrono::seconds limit = std::chrono::seconds(60))
{
    struct Slot {
        std::mutex lock;
        std::condition_variable answered;
        std::optional<PageAnswer> answer; // guarded by lock
    };
    auto slot = std::make_shared<Slot>();
    auto reply = std::make_shared<CallReply>([slot](CallAnswer answer) {
        std::lock_guard guard(slot->lock);
        slot->answer = PageAnswer { answer.kind, std::move(answer.text) };
        slot->answered.notify_all();
    });
    if (!invoke_handler(host, call, reply))
        reply->reject(command_not_found_message(call.name));
    reply.reset();
    std::unique_lock guard(slot->lock);
    slot->answered.wait_for(guard, limit, [&] { return slot->answer.has_value(); });
    return slot->answer;
}

inline std::optional<PageAnswer> page_call(AppHost& host, std::string name, std::string body = "{}")
{
    return page_call(host, HostCall { std::move(name), HostCall::BodyKind::Json, std::move(body) });
}

// The client over a FakeHost in its own folders. The environment it reads (home, data folder,
// API base, no session bus, the computer's name) is set for the object's life.
class ClientUnderTest {
public:
    ClientUnderTest(std::string const& api_base, std::vector<std::string> arguments = { "tarvik-drive" })
        : m_home("HOME", (m_folder.path() / "home").string())
        , m_data("XDG_DATA_HOME", (m_folder.path() / "data").string())
        , m_runtime("XDG_RUNTIME_DIR", (m_folder.path() / "runtime").string())
        , m_api("DRIVE_API_URL", api_base)
        , m_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt)
        , m_computer("COMPUTERNAME", std::string("Desk 1"))
    {
        std::filesystem::create_directories(m_folder.path() / "home");
        settings.arguments = std::move(arguments);
        settings.core.updater.public_key.clear();
        settings.core.timings.web_view_clear = std::chrono::milliseconds(300);
        settings.core.timings.idle_poll = std::chrono::milliseconds(20);
        settings.core.warn = [this](std::string const& line) { warnings.push_back(line); };
        configure_host(host, settings.arguments);
    }

    ~ClientUnderTest() { shut_down(); }

    // Runs the setup the program runs once its loop is up.
    Result<void> set_up() { return setup_app(host, settings); }

    // Lets every background part go, so that nothing outlives the host.
    void shut_down()
    {
        if (auto state = host.states().find<CoreState>()) {
            if (state->overlay_socket)
                state->overlay_socket->stop();
            state->overlay_server->stop();
            state->sync->stop_all(SyncReason::None);
            state->updater->stop();
        }
        if (auto pool = host.states().find<TaskPool>())
            pool->wait_idle();
    }

    std::shared_ptr<CoreState> state() { return host.states().find<CoreState>(); }
    std::filesystem::path home() const { return m_folder.path() / "home"; }
    std::filesystem::path data_dir() const { return m_folder.path() / "data" / "com.velmora.drive"; }
    // Where file managers reach the client.
    std::filesystem::path overlay_socket_path() const { return m_folder.path() / "runtime" / "com.velmora.drive" / "overlay.sock"; }
    std::filesystem::path const& folder() const { return m_folder.path(); }

    std::optional<PageAnswer> call(std::string name, std::string body = "{}") { return page_call(host, std::move(name), std::move(body)); }

    RunSettings settings;
    std::vector<std::string> warnings;

private:
    TemporaryFolder m_folder;
    ScopedEnvironment m_home;
    ScopedEnvironment m_data;
    ScopedEnvironment m_runtime;
    ScopedEnvironment m_api;
    ScopedEnvironment m_bus;
    ScopedEnvironment m_computer;

public:
    FakeHost host; // destroyed first: its states hold the client
};

}
