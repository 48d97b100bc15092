#include "devservice/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <sys/socket.h>

#include "devservice/elastic_pool.h"
#include "devservice/quiet_server.h"
#include "devservice/routes.h"

namespace drive::dev {

namespace {
// Far more than the connections and long polls of any test or local run.
constexpr size_t max_request_threads = 1024;

// The library closes a bound socket only by stopping a server that runs: one that will not run
// after all is run without routes for that moment.
void close_bound_socket(httplib::Server& http)
{
    std::atomic<bool> ended { false };
    std::thread loop([&http, &ended] {
        http.listen_after_bind();
        ended = true;
    });
    while (!http.is_running() && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http.stop();
    loop.join();
}
}

Result<ListenAddress> parse_listen_address(std::string_view text)
{
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail(CoreError::invalid_value("listen address must be HOST:PORT"));
    std::string host(text.substr(0, colon));
    auto port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    int port = -1;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
        return fail(CoreError::invalid_value("listen port must be 0 to 65535"));
    in_addr v4 {};
    in6_addr v6 {};
    bool loopback = (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127)
        || (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
    if (!loopback)
        return fail(CoreError::invalid_value("refusing to listen on " + host + ": only loopback addresses (127.0.0.0/8, ::1) are allowed"));
    return ListenAddress { host, port };
}

Result<std::unique_ptr<DevServer>> DevServer::start(ListenAddress const& address, std::filesystem::path const& data_folder)
{
    // Re-checked here so that no caller can put the service on a public interface.
    TRY(parse_listen_address((address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":"
        + std::to_string(address.port)));
    std::unique_ptr<DevServer> server(new DevServer());
    server->m_server = std::make_unique<QuietServer>();
    auto& http = *server->m_server;
    // The library's own socket options add SO_REUSEPORT, with which a second service binds a
    // port that one already listens on and the kernel shares the connections out between them:
    // a client would talk to whichever answers. SO_REUSEADDR alone still lets a restarted
    // service take its port back from connections in TIME_WAIT.
    http.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Bound before the data folder is opened: a service refused its port never touches the
    // state of the one that holds it.
    int port = address.port;
    if (port == 0)
        port = http.bind_to_any_port(address.host);
    else if (!http.bind_to_port(address.host, port))
        port = -1;
    if (port <= 0) {
        int error_number = errno;
        auto where = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":"
            + std::to_string(address.port);
        if (error_number == EADDRINUSE)
            return fail(CoreError::io(std::make_error_code(std::errc::address_in_use),
                "cannot listen on " + where + ": the address is already in use (is another devservice running?)"));
        return fail(CoreError::io(std::error_code(error_number, std::generic_category()),
            "cannot listen on " + where + ": " + std::error_code(error_number, std::generic_category()).message()));
    }
    auto service = DevService::open(data_folder);
    if (!service) {
        close_bound_socket(http);
        return fail(service.error());
    }
    server->m_service = std::move(*service);
    server->m_faults = std::make_unique<FaultTable>();
    server->m_redirects = std::make_unique<RedirectTable>();
    // A connection holds its thread while it is served, a parked long poll for its whole wait:
    // the pool grows with them, so the other requests are answered at once.
    http.new_task_queue = [] { return new ElasticPool(max_request_threads); };
    http.set_payload_max_length(16 * 1024 * 1024);
    http.set_keep_alive_max_count(1000);
    http.set_read_timeout(std::chrono::seconds(30));
    http.set_write_timeout(std::chrono::seconds(30));
    // The connections send without delay: QuietServer sets that on each one.
    install_routes(http, *server->m_service, *server->m_faults, *server->m_redirects);

    bool v6 = address.host.find(':') != std::string::npos;
    server->m_url = "http://" + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
    server->m_service->set_public_url(server->m_url);
    server->m_thread = std::thread([&http] { http.listen_after_bind(); });
    // stop() does nothing to a server whose accept loop has not begun yet, so an early stop
    // would leave the thread running for good: hand the server out only once it runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!http.is_running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(CoreError::remote("the HTTP server did not start"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server;
}

void DevServer::stop()
{
    if (!m_server)
        return;
    if (m_service)
        m_service->shut_down();
    m_server->stop_quietly();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

DevServer::~DevServer() { stop(); }

}
