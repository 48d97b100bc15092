#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/overlay/overlay.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "desktop/platform/overlay_socket.h"

namespace drive {

// Publishes the file-status model of the full-sync drives to file-manager extensions: the
// drive folders ("roots"), the texts badges show ("labels"), and the state of every path that
// changed ("changed", at most 256 paths per message) or a "reset" when too many changed. Every
// message is one compact JSON object, keys ascending, and a line feed, written once for all
// clients. A new client first gets "roots" and "labels"; a client may ask
// {"event":"query","paths":[...]} and gets one "changed" line back. A client that cannot take a
// message at once is dropped, so no client holds up the others.
//
// Shared between the shell and the relay thread; safe from any thread. The labels lock and the
// clients lock are never held together, and the model is never asked while either is held.
class OverlayServer final : public OverlaySocketHandler {
public:
    static constexpr size_t paths_per_message = 256;

    // Stores the badge switch in the sync settings (SyncService::set_overlays).
    using SaveSwitch = std::function<Result<void>(bool enabled)>;

    OverlayServer(std::shared_ptr<Overlay> model, bool enabled, SaveSwitch save_switch);

    // Stores the label texts; a map equal to the stored one sends nothing, any other is sent
    // to every client as {"event":"labels","labels":{...}}.
    void set_labels(std::map<std::string, std::string> labels);
    // The text stored under `key`; nothing when it is missing or empty.
    std::optional<std::string> label(std::string const& key) const;

    // Saves the switch first; when that fails nothing changes and the answer is the text
    // "overlay settings could not be saved". A change of the switch sends "roots" to everyone.
    std::expected<void, std::string> set_enabled(bool enabled);
    bool enabled() const { return m_enabled.load(); }

    // {"enabled":..,"event":"roots","roots":[..]}: the model's roots sorted, none while off.
    Json roots_message() const;
    // One wake-up of the model: "roots" when they changed, then "reset" when asked for, then
    // the changed paths' states in messages of at most 256 (nothing while badges are off).
    void publish(OverlayChanges const& changes);
    // Writes one message to every client; those that cannot take it are dropped.
    void broadcast(Json const& message);

    // At quit: no client remains and none is taken any more; the relay loop ends.
    void stop();
    bool stopped() const { return m_stopped.load(); }

    // The relay loop: waits for the model's changes (a second at a time) and publishes them
    // until stopped.
    void run_relay();

    // The transport's clients.
    uint64_t client_connected(std::shared_ptr<OverlayClient> client) override;
    void client_line(uint64_t id, std::string_view line) override;
    void client_closed(uint64_t id) override;

    // {"event":"changed","states":{path: name or null, ...}} for `paths` (sorted, distinct).
    Json changed_message(std::vector<std::string> const& paths) const;

private:
    struct Client {
        uint64_t id;
        std::shared_ptr<OverlayClient> writer;
    };

    static std::string line_of(Json const& message);
    Json labels_message() const;
    // Writes `line` to the client with that id only; drops it when it cannot take it.
    void send_to(uint64_t id, std::string const& line);

    std::shared_ptr<Overlay> const m_model;
    SaveSwitch const m_save_switch;
    std::atomic<bool> m_enabled;
    std::atomic<bool> m_stopped = false;
    // Counts every change of what a new client is greeted with, so that a greeting built
    // before a change is built again rather than sent late.
    std::atomic<uint64_t> m_greeting_version = 0;

    mutable std::mutex m_labels_lock;
    std::map<std::string, std::string> m_labels; // guarded by m_labels_lock

    std::mutex m_clients_lock;
    std::vector<Client> m_clients; // guarded by m_clients_lock
    uint64_t m_next_client_id = 1; // guarded by m_clients_lock
};

// Runs OverlayServer::run_relay on the thread "overlay-relay"; stops the server and waits for
// the thread when destroyed.
class OverlayRelay {
public:
    explicit OverlayRelay(std::shared_ptr<OverlayServer> server);
    OverlayRelay(OverlayRelay const&) = delete;
    OverlayRelay& operator=(OverlayRelay const&) = delete;
    ~OverlayRelay();

private:
    std::shared_ptr<OverlayServer> m_server;
    std::thread m_thread;
};

}
