#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/manifest/local_file.h"
#include "core/util/result.h"

// The transport of the file-status relay: a Unix stream socket that file-manager extensions
// connect to, one newline-delimited JSON message per line in both directions. Only processes of
// this user are accepted (the folder is this user's, 0700, and each peer's uid is checked); a client
// that reads too slowly is dropped rather than waited for. Any process of the user may connect,
// so what it can take is bounded: past `max_clients` a new connection is closed at once, and
// while the process has no descriptor left the socket stops accepting for a moment instead of
// trying again and again.
namespace drive {

// One accepted client as its owner writes to it. Safe from any thread.
class OverlayClient {
public:
    virtual ~OverlayClient() = default;
    // Sends all of `bytes` without waiting. False when the client is gone, or its socket buffer
    // is full (it reads too slowly): it is then disconnected, since a cut line cannot be taken
    // back, and the owner should forget it.
    virtual bool write_all(std::string_view bytes) = 0;
};

// What the socket reports, on its thread "overlay-accept".
class OverlaySocketHandler {
public:
    virtual ~OverlaySocketHandler() = default;
    // A client of this user connected; the handler keeps it (or not) and names it.
    virtual uint64_t client_connected(std::shared_ptr<OverlayClient> client) = 0;
    // A line the client sent, without its line feed.
    virtual void client_line(uint64_t id, std::string_view line) = 0;
    // The client went away or was disconnected.
    virtual void client_closed(uint64_t id) = 0;
};

class OverlaySocket {
public:
    // Lines longer than this end the client's connection.
    static constexpr size_t max_line = 1 << 20;
    // Clients kept at once; a file manager needs one or a few.
    static constexpr size_t max_clients = 64;
    // How long accepting pauses when the process (or the system) is out of descriptors.
    static constexpr std::chrono::milliseconds accept_pause { 500 };

    // "$XDG_RUNTIME_DIR/com.velmora.drive/overlay.sock", shared by every instance of this user;
    // without a runtime folder (XDG_RUNTIME_DIR unset or not absolute) the application data
    // folder's private "run/overlay.sock" instead, and `in_data_folder` says so.
    struct Place {
        std::filesystem::path path;
        bool in_data_folder = false;
    };
    static Place default_place(std::filesystem::path const& data_folder);

    // Listens at `path`: its folder is created (or narrowed) to 0700 and must belong to this
    // user. Whoever listens holds a lock on "<path>.lock" (never removed) until stop(), so that
    // of two processes starting at once only one binds the path. A socket file left by a process
    // that is gone is replaced; while another process listens (it holds the lock, or answers at
    // the path) the answer is EADDRINUSE and its socket is left alone; anything else at the path
    // is never removed. Starts the thread "overlay-accept". `handler` must outlive the socket.
    static Result<std::unique_ptr<OverlaySocket>> listen(std::filesystem::path const& path, OverlaySocketHandler& handler);

    OverlaySocket(OverlaySocket const&) = delete;
    OverlaySocket& operator=(OverlaySocket const&) = delete;
    // stop().
    ~OverlaySocket();

    // Stops accepting, disconnects every client (client_closed for each), removes the socket
    // file and then lets the lock go. Not from a handler call.
    void stop();

private:
    struct Client;

    OverlaySocket(std::filesystem::path path, UniqueFd owner_lock, UniqueFd listener, OverlaySocketHandler& handler);
    void run();
    // False when no descriptor was left for the connection: accepting should pause.
    bool accept_one();
    // Reads what the client sent; false when it is to be dropped.
    bool read_from(uint64_t id, Client& client);

    std::filesystem::path const m_path;
    UniqueFd m_owner_lock; // flock held on "<path>.lock" until stop() removed the socket file
    UniqueFd m_listener;
    UniqueFd m_wake; // eventfd
    OverlaySocketHandler& m_handler;
    std::map<uint64_t, std::shared_ptr<Client>> m_clients; // only touched by the accept thread
    std::mutex m_stop_lock;
    bool m_stopped = false; // guarded by m_stop_lock
    std::thread m_thread;
};

}
