#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/api/http.h"
#include "core/bandwidth/byte_reader.h"
#include "core/util/result.h"


namespace drive {

// The version this build reports to the service.
inline constexpr std::string_view transport_version = "0.1.0";

// Fixed settings of every HTTP client; tests shorten them.
struct HttpClientSettings {
    std::string user_agent = "tarvik-drive-core/" + std::string(transport_version);
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(10) };
    std::chrono::seconds keepalive_idle { 30 };     // first TCP keep-alive probe after this silence
    std::chrono::seconds keepalive_interval { 10 }; // then one probe every this often
};

// Receives the answer of one exchange, on the thread that called perform().
class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    // The head of the final answer is complete.
    virtual void on_head(uint16_t status) = 0;
    // The next body bytes. true: keep reading; false: enough was read, end the exchange without
    // error and leave the rest unread; an error ends the exchange with that error.
    virtual Result<bool> on_body(std::string_view bytes) = 0;
};

// One exchange as the client sends it.
struct CurlRequest {
    HttpMethod method = HttpMethod::Get;
    std::string_view url;
    std::vector<std::pair<std::string, std::string>> const* headers = nullptr;
    ByteReader* body = nullptr; // null: no body; otherwise sent with `body_length` declared
    uint64_t body_length = 0;
    // The limit on the whole exchange, if any.
    std::optional<std::chrono::milliseconds> time_limit;
    // The longest silence allowed: the wait for the answer's head and, separately, every wait
    // for body bytes (sent or received). Time the body reader or the sink spend waiting (for the
    // limiter, say) never counts. Absent: the client's own time-out, if it has one.
    std::optional<std::chrono::milliseconds> stall_limit;
    // Added to the stall limit while the head is awaited, for answers the other end holds back on
    // purpose (a long poll).
    std::chrono::milliseconds head_allowance { 0 };
    // Ends the exchange at once, whatever it waits for, with Cancelled.
    std::stop_token cancel;
};

// An HTTP client over libcurl, safe for use from many threads at once. Each exchange borrows a
// handle from the client's pool (an easy handle driven by a multi handle of its own, so that a
// cancel can wake its wait at once); a handle keeps its idle connections between exchanges, and
// the handles share one DNS cache and one TLS session cache. Redirects are never followed, TLS
// peers and host names are always verified, and plain http is only spoken to this computer.
class CurlClient {
public:
    ~CurlClient();
    CurlClient(CurlClient const&) = delete;
    CurlClient& operator=(CurlClient const&) = delete;

    // Runs one exchange and returns the answer's status; every status is a success here. When no
    // complete answer arrived it fails with: Offline before anything is sent for a header name or
    // value that is not valid, a URL that does not parse, or plain http to another computer;
    // Cancelled once the request's cancel token fires; the body reader's or the sink's own error
    // unchanged; Tls for a failed or refused secure connection; Protocol for an answer that is
    // not HTTP as spoken here; Offline with the library's text for everything else (no
    // connection, a name that does not resolve, a time limit, a connection cut short).
    Result<uint16_t> perform(CurlRequest const& request, AnswerSink& sink);

    // Connections opened and exchanges made so far, for benchmarks and tests.
    uint64_t connections_opened() const { return m_connections_opened.load(std::memory_order_relaxed); }
    uint64_t exchanges() const { return m_exchanges.load(std::memory_order_relaxed); }

private:
    friend Result<std::shared_ptr<CurlClient>> build_http_client(std::optional<std::chrono::milliseconds>, HttpClientSettings);
    CurlClient(HttpClientSettings settings, std::optional<std::chrono::milliseconds> own_timeout);

    class Lease;
    struct Handle {
        CURL* easy = nullptr;
        CURLM* multi = nullptr; // drives `easy` alone and holds its idle connections
    };
    Handle take_handle();
    void give_back(Handle handle);
    Result<Handle> new_handle();
    static void destroy(Handle handle);

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* client);
    static void unlock_share(CURL*, curl_lock_data data, void* client);

    HttpClientSettings const m_settings;
    std::optional<std::chrono::milliseconds> const m_own_timeout;
    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_share_locks; // one per kind of shared data

    std::mutex m_pool_mutex;
    std::vector<Handle> m_idle; // guarded by m_pool_mutex

    std::atomic<uint64_t> m_connections_opened { 0 };
    std::atomic<uint64_t> m_exchanges { 0 };
};

// Makes an HTTP client with the fixed settings and, when given, its own time-out. Fails with
// Remote carrying the library's text when the library, its TLS stack or the shared caches
// cannot be set up.
Result<std::shared_ptr<CurlClient>> build_http_client(std::optional<std::chrono::milliseconds> own_timeout, HttpClientSettings settings = {});

// The checks made before anything is sent, exposed for tests.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// true for localhost, 127.0.0.0/8 and ::1 (bracketed as in a URL host).
bool is_loopback_host(std::string_view host);

}
