/*
 * Turns model changes, label edits and flips of the badge switch into JSON lines and writes them
 * to the connected clients. Whatever alters a greeting goes in one order: the new state is in
 * place, m_greeting_version rises, then the message is broadcast. client_connected depends on that
 * order to join a client without a gap. Locks are taken in narrow scopes, so messages are built
 * before the clients lock is held.
 */
#include "desktop/shell/overlay_server.h"

#include <algorithm>
#include <pthread.h>

namespace drive {

OverlayServer::OverlayServer(std::shared_ptr<Overlay> model, bool enabled, SaveSwitch save_switch)
    : m_model(std::move(model))
    , m_save_switch(std::move(save_switch))
    , m_enabled(enabled)
{
}

std::string OverlayServer::line_of(Json const& message)
{
    // Keys come out ascending (the object is a sorted map); text that is not UTF-8 gets U+FFFD.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void OverlayServer::set_labels(std::map<std::string, std::string> labels)
{
    {
        std::lock_guard lock(m_labels_lock);
        // Leaving before the version rises also spares a client that is just joining a rebuilt
        // greeting.
        if (labels == m_labels)
            return;
        m_labels = std::move(labels);
        m_greeting_version++;
    }
    // Outside the scope above because labels_message takes the same non-recursive lock. It reads
    // the stored map again, so of two racing calls both may send the later texts.
    broadcast(labels_message());
}

std::optional<std::string> OverlayServer::label(std::string const& key) const
{
    std::lock_guard lock(m_labels_lock);
    auto it = m_labels.find(key);
    if (it == m_labels.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

Json OverlayServer::labels_message() const
{
    // An explicit object, since a default Json is null: no labels must go out as {} and not as
    // null.
    Json labels = Json::object();
    {
        std::lock_guard lock(m_labels_lock);
        // Empty texts are sent as they are, though label() treats them as missing.
        for (auto const& [key, text] : m_labels)
            labels[key] = text;
    }
    return Json { { "event", "labels" }, { "labels", std::move(labels) } };
}

std::expected<void, std::string> OverlayServer::set_enabled(bool enabled)
{
    // Runs even when the value stays the same; the exchange below decides alone whether anyone is
    // told. An empty function counts as a failed save.
    if (!m_save_switch || !m_save_switch(enabled))
        return std::unexpected(std::string("overlay settings could not be saved"));
    // exchange returns the old value, so when two threads set the same new value only one of them
    // announces it.
    if (m_enabled.exchange(enabled) != enabled) {
        m_greeting_version++;
        broadcast(roots_message());
    }
    return {};
}

Json OverlayServer::roots_message() const
{
    // Read once, so that the flag and the list in one message agree even if the switch flips
    // meanwhile.
    bool enabled = m_enabled.load();
    std::vector<std::string> roots;
    if (enabled) {
        roots = m_model->roots();
        std::sort(roots.begin(), roots.end());
    }
    Json list = Json::array();
    for (auto& root : roots)
        list.push_back(std::move(root));
    return Json { { "enabled", enabled }, { "event", "roots" }, { "roots", std::move(list) } };
}

Json OverlayServer::changed_message(std::vector<std::string> const& paths) const
{
    bool enabled = m_enabled.load();
    Json states = Json::object();
    for (auto const& path : paths) {
        // While badges are off each path answers null, the same as a path without a state.
        auto state = enabled ? m_model->state_of(path) : std::nullopt;
        if (state)
            states[path] = std::string(overlay_state_name(*state));
        else
            states[path] = nullptr;
    }
    return Json { { "event", "changed" }, { "states", std::move(states) } };
}

void OverlayServer::publish(OverlayChanges const& changes)
{
    if (changes.roots_changed) {
        m_greeting_version++;
        broadcast(roots_message());
    }
    if (changes.needs_reset)
        broadcast(Json { { "event", "reset" } });
    if (changes.changed_paths.empty() || !m_enabled.load())
        return;
    // 300 paths give the ranges 0 to 256 and 256 to 300, so messages of 256 and 44 paths.
    for (size_t start = 0; start < changes.changed_paths.size(); start += paths_per_message) {
        size_t end = std::min(changes.changed_paths.size(), start + paths_per_message);
        std::vector<std::string> chunk(changes.changed_paths.begin() + static_cast<ptrdiff_t>(start),
            changes.changed_paths.begin() + static_cast<ptrdiff_t>(end));
        // The states are looked up now, not taken from `changes`, so clients get the state at the
        // time of sending.
        broadcast(changed_message(chunk));
    }
}

void OverlayServer::broadcast(Json const& message)
{
    std::string line = line_of(message); // built once for every client
    std::vector<std::shared_ptr<OverlayClient>> dropped; // released after the lock
    std::lock_guard lock(m_clients_lock);
    std::erase_if(m_clients, [&](Client const& client) {
        if (client.writer->write_all(line))
            return false;
        dropped.push_back(client.writer);
        return true;
    });
}

void OverlayServer::send_to(uint64_t id, std::string const& line)
{
    std::lock_guard lock(m_clients_lock);
    // The client may have been dropped since it asked; then the answer is discarded.
    auto it = std::find_if(m_clients.begin(), m_clients.end(), [&](Client const& client) { return client.id == id; });
    if (it != m_clients.end() && !it->writer->write_all(line))
        m_clients.erase(it);
}

void OverlayServer::stop()
{
    // Set before the lock is taken: a client joining at the same time is either in the list
    // swapped out below or sees the flag under the lock and is refused.
    m_stopped = true;
    std::vector<Client> released;
    std::lock_guard lock(m_clients_lock);
    released.swap(m_clients);
}

void OverlayServer::run_relay()
{
    while (!m_stopped.load()) {
        auto changes = m_model->wait_changes(std::chrono::seconds(1));
        // Checked again because stop() may have come during the wait.
        if (changes && !m_stopped.load())
            publish(*changes);
    }
}

uint64_t OverlayServer::client_connected(std::shared_ptr<OverlayClient> client)
{
    // The greeting is built without the clients lock (it asks the model and takes the labels
    // lock); if anything it holds changed meanwhile, it is built again, so that the client
    // never misses a change that was broadcast before it joined.
    while (true) {
        uint64_t version = m_greeting_version.load();
        std::string greeting = line_of(roots_message()) + line_of(labels_message());
        std::lock_guard lock(m_clients_lock);
        if (m_stopped.load())
            return 0;
        // A change counted after this check cannot be missed: its broadcast needs the clients lock
        // held here, so it reaches the new client after the greeting. `continue` releases the lock
        // before rebuilding.
        if (version != m_greeting_version.load())
            continue;
        if (!client->write_all(greeting))
            return 0;
        // Ids start at 1, which leaves 0 to mean "not accepted".
        uint64_t id = m_next_client_id++;
        m_clients.push_back(Client { id, std::move(client) });
        return id;
    }
}

void OverlayServer::client_line(uint64_t id, std::string_view line)
{
    auto message = parse_json(line);
    if (!message || !message->is_object())
        return;
    auto event = message->find("event");
    auto paths = message->find("paths");
    if (event == message->end() || *event != "query" || paths == message->end() || !paths->is_array())
        return;
    std::vector<std::string> asked;
    for (auto const& path : *paths) {
        if (path.is_string())
            asked.push_back(path.get<std::string>());
    }
    // unique removes only neighbours that are equal, so the paths must be sorted first. Beyond the
    // limit, the last paths in sorted order go unanswered.
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    // One answer of at most one message's worth of paths.
    if (asked.size() > paths_per_message)
        asked.resize(paths_per_message);
    send_to(id, line_of(changed_message(asked)));
}

void OverlayServer::client_closed(uint64_t id)
{
    // Declared before the lock and so destroyed after it: if this is the last reference, the
    // client is destroyed with the lock free.
    std::shared_ptr<OverlayClient> released;
    std::lock_guard lock(m_clients_lock);
    auto it = std::find_if(m_clients.begin(), m_clients.end(), [&](Client const& client) { return client.id == id; });
    if (it != m_clients.end()) {
        released = std::move(it->writer);
        m_clients.erase(it);
    }
}

OverlayRelay::OverlayRelay(std::shared_ptr<OverlayServer> server)
    : m_server(std::move(server))
{
    // The thread holds its own reference, which keeps the server alive for as long as the loop
    // runs.
    m_thread = std::thread([server = m_server] {
        pthread_setname_np(pthread_self(), "overlay-relay");
        server->run_relay();
    });
}

OverlayRelay::~OverlayRelay()
{
    // Must precede the join, as the loop ends only once the server is stopped; the join may then
    // take about as long as one wait of the loop.
    m_server->stop();
    m_thread.join();
}

}
