#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/util/result.h"

namespace drive::dev {

class QuietServer;

class DevService;
class FaultTable;
class RedirectTable;

struct ListenAddress {
    std::string host; // numeric, without brackets
    int port = 0;
};

// Reads "HOST:PORT" or "[V6HOST]:PORT". Only loopback hosts are accepted (127.0.0.0/8 and ::1):
// the service hands out sessions to anyone who asks and must never be reachable from elsewhere.
Result<ListenAddress> parse_listen_address(std::string_view text);

// The development service listening on loopback: the state, the fault table and the HTTP
// server on its own thread. Destruction ends long polls, stops the server and joins the thread.
class DevServer {
public:
    static Result<std::unique_ptr<DevServer>> start(ListenAddress const& address, std::filesystem::path const& data_folder);
    ~DevServer();
    DevServer(DevServer const&) = delete;
    DevServer& operator=(DevServer const&) = delete;

    // "http://127.0.0.1:41234": the base URL of the API and of the block gateway.
    std::string const& url() const { return m_url; }
    void stop();

private:
    DevServer() = default;

    std::unique_ptr<DevService> m_service;
    std::unique_ptr<FaultTable> m_faults;
    std::unique_ptr<RedirectTable> m_redirects;
    std::unique_ptr<QuietServer> m_server;
    std::thread m_thread;
    std::string m_url;
};

}
