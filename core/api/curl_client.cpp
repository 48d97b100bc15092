/*
 * Runs single HTTP exchanges over libcurl, streaming the request body from a ByteReader and the
 * answer into an AnswerSink. build_http_client comes first: it initializes libcurl once for the
 * process and sets up the shared DNS and TLS session caches. perform then checks headers and URL,
 * borrows a pooled handle through Lease, sets its options and lets run_exchange drive it. The
 * callbacks report to perform through one Exchange, where they leave the status, errors and the
 * reason for an abort. From these perform chooses its result, and the handle goes back to the
 * pool.
 */
#include "core/api/curl_client.h"

#include <arpa/inet.h>
#include <cstring>
#include <mutex>

namespace drive {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's global setup must run before its other calls. The flag makes it run once, and the
// stored result lets each later build_http_client report the same failure.
std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

// What the callbacks of one exchange share; lives on the stack of perform().
struct Exchange {
    CURL* handle = nullptr;
    AnswerSink* sink = nullptr;
    ByteReader* body = nullptr;
    std::optional<CoreError> body_error;
    std::optional<CoreError> sink_error;
    bool head_done = false;
    bool stopped = false; // the sink had enough
    uint16_t status = 0;

    // The longest silence, watched by the progress callback. Time the callbacks spend (waiting
    // for the limiter, say) is never seen by it, so it never counts.
    std::optional<std::chrono::milliseconds> stall_limit;
    std::chrono::milliseconds head_allowance { 0 };
    std::stop_token cancel;
    SteadyClock::time_point last_activity; // the start, then the last body bytes moved
    std::string abort_reason;
};

// Records the status, restarts the silence clock and then tells the sink. Callers test head_done
// first, so on_head runs at most once per exchange and before any on_body.
void mark_head(Exchange& exchange)
{
    long code = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &code);
    exchange.head_done = true;
    exchange.status = static_cast<uint16_t>(code);
    exchange.last_activity = SteadyClock::now();
    exchange.sink->on_head(exchange.status);
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    size_t const length = size * count;
    std::string_view const line(data, length);
    // libcurl passes one complete header line per call, and a blank one ends a block. Once
    // head_done is set, later lines such as trailers change nothing.
    if (!exchange.head_done && (line == "\r\n" || line == "\n")) {
        long code = 0;
        curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) // an interim 1xx head is followed by the real one
            mark_head(exchange);
    }
    return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    size_t const length = size * count;
    if (!exchange.head_done)
        mark_head(exchange);
    auto more = exchange.sink->on_body(std::string_view(data, length));
    exchange.last_activity = SteadyClock::now();
    // Returning 0 for a chunk that is not empty makes libcurl end the transfer with
    // CURLE_WRITE_ERROR. sink_error and stopped tell perform which case it was: a failure, or a
    // sink that wanted no more, which counts as success.
    if (!more) {
        exchange.sink_error = std::move(more).error();
        return 0;
    }
    if (!*more) {
        exchange.stopped = true;
        return 0;
    }
    return length;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    auto read = exchange.body->read(std::span<char>(buffer, size * count));
    exchange.last_activity = SteadyClock::now();
    if (!read) {
        exchange.body_error = std::move(read).error();
        return CURL_READFUNC_ABORT;
    }
    return *read;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& exchange = *static_cast<Exchange*>(user);
    // A non-zero return aborts the transfer. No reason is stored for a cancel, since perform tests
    // the token itself before it looks at abort_reason.
    if (exchange.cancel.stop_requested())
        return 1;
    if (!exchange.stall_limit)
        return 0;
    auto const now = SteadyClock::now();
    bool const waiting_for_head = !exchange.head_done;
    // Before the head arrives the allowance is added: a stall limit of 30000 ms with an allowance
    // of 60000 ms permits 90000 ms of silence, and 30000 ms once the head is in. Silence of
    // exactly the limit still passes.
    auto const limit = *exchange.stall_limit + (waiting_for_head ? exchange.head_allowance : std::chrono::milliseconds(0));
    if (now - exchange.last_activity <= limit)
        return 0;
    exchange.abort_reason = (waiting_for_head ? "no answer within " : "no answer bytes within ") + std::to_string(limit.count()) + " ms";
    return 1;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Null means the part is absent or could not be read. The returned pointer owns the text, which
// libcurl allocated and which must go back through curl_free.
CurlString url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return nullptr;
    return CurlString(text);
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Checks the URL and hands it over parsed, so libcurl sends exactly what was checked.
Result<std::unique_ptr<CURLU, UrlDeleter>> checked_url(std::string_view text)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return fail(CoreError::offline("out of memory"));
    // The copy supplies the terminating NUL that a string_view need not have. With flags of 0
    // libcurl guesses no scheme, so text without one fails here.
    CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0);
    if (code != CURLUE_OK)
        return fail(CoreError::offline(std::string("invalid URL: ") + curl_url_strerror(code)));
    CurlString scheme = url_part(url.get(), CURLUPART_SCHEME);
    CurlString host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return fail(CoreError::offline("invalid URL: no scheme or host"));
    std::string_view const scheme_text(scheme.get());
    if (equals_ignoring_case(scheme_text, "https"))
        return url;
    if (equals_ignoring_case(scheme_text, "http")) {
        // Requests carry bearer tokens: in the clear they may only go to this computer.
        if (is_loopback_host(host.get()))
            return url;
        return fail(CoreError::offline("refusing plain http to " + std::string(host.get()) + ": only https may leave this computer"));
    }
    return fail(CoreError::offline("unsupported URL scheme " + std::string(scheme_text)));
}

bool has_header(std::vector<std::pair<std::string, std::string>> const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (equals_ignoring_case(header.first, name))
            return true;
    }
    return false;
}

Result<std::unique_ptr<curl_slist, HeaderListDeleter>> header_list(std::vector<std::pair<std::string, std::string>> const* headers)
{
    static std::vector<std::pair<std::string, std::string>> const none;
    auto const& list = headers ? *headers : none;
    // libcurl copies header lines as given: a CR or LF in them would split the request.
    for (auto const& [name, value] : list) {
        if (!is_valid_header_name(name))
            return fail(CoreError::offline("invalid header name"));
        if (!is_valid_header_value(value))
            return fail(CoreError::offline("invalid value for header " + name));
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> result;
    // curl_slist_append returns the list's head, or null with the old list intact. Once the list
    // has a node the head stays the same pointer, so the old one is released first; reset alone
    // would free the very list it is about to hold.
    auto append = [&](std::string const& line) {
        curl_slist* grown = curl_slist_append(result.get(), line.c_str());
        if (!grown)
            return false;
        (void)result.release();
        result.reset(grown);
        return true;
    };
    for (auto const& [name, value] : list) {
        // "Name:" would remove the header; "Name;" is libcurl's form for an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value))
            return fail(CoreError::offline("out of memory"));
    }
    // libcurl's own additions that requests here never ask for: a form content type on POST and
    // "Expect: 100-continue" (a wasted round trip) on large bodies.
    if (!has_header(list, "Content-Type") && !append("Content-Type:"))
        return fail(CoreError::offline("out of memory"));
    if (!has_header(list, "Expect") && !append("Expect:"))
        return fail(CoreError::offline("out of memory"));
    return result;
}

}

bool is_valid_header_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool const alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr also matches the terminating NUL of its list, so a NUL in the name has to be
        // ruled out before the lookup.
        if (!alnum && (c == '\0' || !std::strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

// Refuses control bytes other than tab, and DEL; an empty value passes. The cast to unsigned
// matters where char is signed: byte 0xC3 would be negative there and count as below 32, but as
// 195 it passes, so UTF-8 text is accepted.
bool is_valid_header_value(std::string_view value)
{
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte < 32 && byte != '\t') || byte == 127)
            return false;
    }
    return true;
}

// Decides by the text alone, without a name lookup: "localhost" in any letter case, an IPv4
// literal whose first octet is 127, or the IPv6 literal ::1, with or without brackets. Other names
// are refused even if they would resolve to this computer.
bool is_loopback_host(std::string_view host)
{
    if (equals_ignoring_case(host, "localhost"))
        return true;
    // inet_pton reads only up to the first NUL, so a longer host containing one would otherwise be
    // judged by its front part.
    if (host.find('\0') != std::string_view::npos)
        return false;
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

// Holds one pooled handle for the length of a perform call and returns it on every way out. The
// handle is empty when none could be made, so perform tests easy() before using it. Copying is
// disabled because two owners would return the same handle twice.
class CurlClient::Lease {
public:
    explicit Lease(CurlClient& client)
        : m_client(client)
        , m_handle(client.take_handle())
    {
    }
    ~Lease()
    {
        if (m_handle.easy)
            m_client.give_back(m_handle);
    }
    Lease(Lease const&) = delete;
    Lease& operator=(Lease const&) = delete;
    CURL* easy() const { return m_handle.easy; }
    CURLM* multi() const { return m_handle.multi; }

private:
    CurlClient& m_client;
    Handle m_handle;
};

CurlClient::CurlClient(HttpClientSettings settings, std::optional<std::chrono::milliseconds> own_timeout)
    : m_settings(std::move(settings))
    , m_own_timeout(own_timeout)
{
}

// Idle handles go before the share, because curl_share_cleanup refuses while a handle is still
// attached. No exchange may be running by then, as its Lease still refers to this client.
CurlClient::~CurlClient()
{
    for (Handle handle : m_idle)
        destroy(handle);
    if (m_share)
        curl_share_cleanup(m_share);
}

// libcurl calls this and unlock_share around its use of the shared caches. There is one lock per
// kind of data, so DNS entries and TLS sessions do not wait for each other. The access kind is
// ignored, so readers take the same lock as writers.
void CurlClient::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* client)
{
    static_cast<CurlClient*>(client)->m_share_locks[static_cast<size_t>(data)].lock();
}

void CurlClient::unlock_share(CURL*, curl_lock_data data, void* client)
{
    static_cast<CurlClient*>(client)->m_share_locks[static_cast<size_t>(data)].unlock();
}

void CurlClient::destroy(Handle handle)
{
    // The multi handle closes the connections it holds; the easy handle goes after it.
    if (handle.multi)
        curl_multi_cleanup(handle.multi);
    if (handle.easy)
        curl_easy_cleanup(handle.easy);
}

Result<CurlClient::Handle> CurlClient::new_handle()
{
    Handle handle { curl_easy_init(), curl_multi_init() };
    if (!handle.easy || !handle.multi) {
        destroy(handle);
        return fail(CoreError::remote("could not create an HTTP handle"));
    }
    // The share survives curl_easy_reset, so it is attached once.
    if (CURLcode code = curl_easy_setopt(handle.easy, CURLOPT_SHARE, m_share); code != CURLE_OK) {
        destroy(handle);
        return fail(CoreError::remote(curl_easy_strerror(code)));
    }
    return handle;
}

// Takes the handle returned last, whose connections are the likeliest to be still open. The lock
// is dropped before a new handle is made, and a failure yields an empty Handle, which Lease::easy
// shows as null.
CurlClient::Handle CurlClient::take_handle()
{
    {
        std::lock_guard lock(m_pool_mutex);
        if (!m_idle.empty()) {
            Handle handle = m_idle.back();
            m_idle.pop_back();
            return handle;
        }
    }
    auto handle = new_handle();
    return handle ? *handle : Handle {};
}

void CurlClient::give_back(Handle handle)
{
    // Clears every pointer into the finished exchange; idle connections stay with the multi
    // handle.
    curl_easy_reset(handle.easy);
    // With 64 handles idle, the next one returned is destroyed instead, outside the lock, so that
    // closing its connections does not hold up other threads.
    constexpr size_t most_idle = 64;
    {
        std::lock_guard lock(m_pool_mutex);
        if (m_idle.size() < most_idle) {
            m_idle.push_back(handle);
            return;
        }
    }
    destroy(handle);
}

namespace {

// Failures of the secure connection: a certificate that does not verify, a handshake that
// fails (a server that does not speak TLS at all among them). Waiting does not mend these.
bool is_tls_failure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

// An answer that is not HTTP as this client speaks it.
bool is_protocol_failure(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return true;
    default:
        return false;
    }
}

CoreError cancelled_error() { return CoreError::cancelled("request cancelled"); }

// Wakes the exchange's wait for the network when its cancel token fires.
struct WakeOnCancel {
    CURLM* multi;
    // The stop callback runs on the thread that requests the stop, and curl_multi_wakeup is a
    // multi call that libcurl allows from another thread.
    void operator()() const { curl_multi_wakeup(multi); }
};

// Drives the one easy handle of `multi` to its end. Returns the transfer's result, or none when
// `cancel` fired first (the transfer is then left unfinished).
std::optional<CURLcode> run_exchange(CURLM* multi, CURL* easy, std::stop_token const& cancel)
{
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    std::optional<CURLcode> result;
    {
        // The inner scope ends the stop callback before the easy handle is removed. Its destructor
        // waits for a callback running on another thread, so no wakeup can reach the multi handle
        // after this function returns.
        std::optional<std::stop_callback<WakeOnCancel>> wake;
        if (cancel.stop_possible())
            wake.emplace(cancel, WakeOnCancel { multi });
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            // running counts unfinished transfers and there is just one here, so 0 means it has
            // ended. The message loop then replaces the provisional CURLE_OK with the transfer's
            // own result.
            if (running == 0) {
                result = CURLE_OK;
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                        result = message->data.result;
                }
                break;
            }
            if (cancel.stop_requested())
                break;
            // A second at most: libcurl's own timers (time limits, the progress callback) are
            // kept by the poll's own timeout, which libcurl shortens as they require.
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

}

// Returns the status of any HTTP answer, 4xx and 5xx included; errors stand for exchanges that
// failed or were cancelled. The checks come before the lease, so a request that is refused takes
// no handle from the pool.
Result<uint16_t> CurlClient::perform(CurlRequest const& request, AnswerSink& sink)
{
    auto headers = TRY(header_list(request.headers));
    auto url = TRY(checked_url(request.url));
    if (request.cancel.stop_requested())
        return fail(cancelled_error());
    // Declared after headers and url and therefore destroyed before them: the handle is reset
    // while the list and the URL it points to still exist.
    Lease lease(*this);
    CURL* handle = lease.easy();
    if (!handle)
        return fail(CoreError::offline("could not create an HTTP handle"));

    SpanReader no_body({});
    Exchange exchange;
    exchange.handle = handle;
    exchange.sink = &sink;
    exchange.body = request.body ? request.body : &no_body;
    exchange.cancel = request.cancel;
    exchange.last_activity = SteadyClock::now();
    // The request's own limit wins over the client's. With neither set, stall_limit stays empty
    // and on_progress only watches for a cancel.
    exchange.stall_limit = request.stall_limit ? request.stall_limit : m_own_timeout;
    exchange.head_allowance = request.head_allowance;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, m_settings.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(m_settings.keepalive_idle.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, static_cast<long>(m_settings.keepalive_interval.count()));
    // Redirects come back as plain 3xx answers. Following one would send the request to a URL that
    // checked_url never saw.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // Always installed: besides the stall limit it ends a transfer whose cancel token fired
    // while libcurl was busy rather than waiting.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    if (request.time_limit) {
        // 0 would mean "no limit" to libcurl.
        long const milliseconds = std::max<long>(1, static_cast<long>(request.time_limit->count()));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds);
    }

    bool const has_body = request.body != nullptr;
    // Only a GET or DELETE without a body skips the upload path. A POST without one takes it with
    // a declared length of 0 and the empty reader.
    if (!has_body && request.method == HttpMethod::Get) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (!has_body && request.method == HttpMethod::Delete) {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        // Every body is streamed from its reader with its length declared up front.
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(has_body ? request.body_length : 0));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(handle, CURLOPT_READDATA, &exchange);
        // CURLOPT_UPLOAD alone would send PUT, so the request's own method name is set over it.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, http_method_text(request.method));
    }

    auto const finished = run_exchange(lease.multi(), handle, request.cancel);
    long connects = 0;
    if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
        m_connections_opened.fetch_add(static_cast<uint64_t>(connects), std::memory_order_relaxed);
    m_exchanges.fetch_add(1, std::memory_order_relaxed);

    if (!finished)
        return fail(cancelled_error());
    CURLcode const code = *finished;
    // CURLE_WRITE_ERROR with stopped set is the sink's chosen early end and counts as success.
    // Below this the order matters: causes recorded by the callbacks are tested before libcurl's
    // code, which in those cases says only that a callback broke off the transfer.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && exchange.stopped)) {
        if (!exchange.head_done)
            mark_head(exchange);
        return exchange.status;
    }
    // The readers' and the sink's own errors pass unchanged: a pause of the limiter stays a
    // Cancelled "sync paused", never a network failure.
    if (exchange.sink_error)
        return fail(std::move(*exchange.sink_error));
    if (exchange.body_error)
        return fail(std::move(*exchange.body_error));
    if (request.cancel.stop_requested())
        return fail(cancelled_error());
    if (!exchange.abort_reason.empty())
        return fail(CoreError::offline(exchange.abort_reason));
    // The buffer was zeroed at the start, so an empty one means libcurl wrote no detail and the
    // general text for the code is used.
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    if (is_tls_failure(code))
        return fail(CoreError::tls(std::move(text)));
    if (is_protocol_failure(code))
        return fail(CoreError::protocol(std::move(text)));
    return fail(CoreError::offline(std::move(text)));
}

// Constructing a client is not enough: new_handle attaches m_share, so the share and its lock
// functions must be in place before the first handle is made. On a failure after construction, the
// client's destructor frees what exists so far.
Result<std::shared_ptr<CurlClient>> build_http_client(std::optional<std::chrono::milliseconds> own_timeout, HttpClientSettings settings)
{
    std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_init_result != CURLE_OK)
        return fail(CoreError::remote(curl_easy_strerror(global_init_result)));
    curl_version_info_data const* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL))
        return fail(CoreError::remote("the HTTP library has no TLS support"));

    std::shared_ptr<CurlClient> client(new CurlClient(std::move(settings), own_timeout));
    client->m_share = curl_share_init();
    if (!client->m_share)
        return fail(CoreError::remote("could not create the shared HTTP caches"));
    curl_share_setopt(client->m_share, CURLSHOPT_LOCKFUNC, &CurlClient::lock_share);
    curl_share_setopt(client->m_share, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock_share);
    // The share keeps the client's raw address for the lock callbacks. It stays valid because the
    // client itself frees the share, in its destructor.
    curl_share_setopt(client->m_share, CURLSHOPT_USERDATA, client.get());
    for (auto [option, value] : {
             std::pair<CURLSHoption, long> { CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS },
             std::pair<CURLSHoption, long> { CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION },
         }) {
        if (CURLSHcode code = curl_share_setopt(client->m_share, option, value); code != CURLSHE_OK)
            return fail(CoreError::remote(curl_share_strerror(code)));
    }

    // One handle up front proves the library can make them.
    auto first = TRY(client->new_handle());
    client->give_back(first);
    return client;
}

}
