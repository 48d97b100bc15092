/*
 * Turns one ApiRequest into a libcurl exchange and gathers the answer into an ApiResponse. send()
 * sorts a request into paced upload, paced download or plain, and that choice sets the client, the
 * time limits and the reader that feeds the body. The answer comes back through a BodyCollector,
 * which gets the head first and decides from its status whether the body bytes that follow are
 * paced. Clients and limiter are shared by pointer, while the readers and the collector live on
 * send()'s stack for one exchange.
 */
#include "core/api/desktop_transport.h"

#include "core/bandwidth/throttled_reader.h"

namespace drive {

namespace {

constexpr std::string_view blocks_path = "/v1/blocks/";

// Collects the answer body: whole, or paced and capped for a successful block download.
class BodyCollector final : public AnswerSink {
public:
    // `key`: the transfer key of a paced download; none reads the answer whole.
    BodyCollector(HttpMethod method, std::optional<std::string_view> key, std::shared_ptr<Limiter> const& limiter,
        std::stop_token cancel, uint64_t answer_limit)
        : m_method(method)
        , m_key(key)
        , m_limiter(limiter)
        , m_cancel(std::move(cancel))
        , m_answer_limit(answer_limit)
    {
    }

    // Pacing waits for the status: a block download answered with 404 leaves m_paced empty, so its
    // body is read whole under m_answer_limit and spends nothing from the limiter.
    void on_head(uint16_t status) override
    {
        if (m_method == HttpMethod::Get && status >= 200 && status <= 299 && m_key && m_limiter)
            m_paced.emplace(m_chunk, std::string(*m_key), m_limiter, Direction::Download, block_answer_limit, m_cancel);
    }

    Result<bool> on_body(std::string_view bytes) override
    {
        // The subtraction cannot wrap, because bytes are appended only when they fit: with a limit
        // of 10 and 8 held, 2 more pass and 3 fail.
        if (!m_paced) {
            // An endless answer would otherwise grow without bound.
            if (bytes.size() > m_answer_limit - m_body.size())
                return fail(CoreError::protocol("answer longer than " + std::to_string(m_answer_limit) + " bytes"));
            m_body.append(bytes);
            return true;
        }
        // Consuming the bytes slice by slice holds back libcurl, and so the socket, until the
        // limiter grants the next slice.
        m_chunk.reset(bytes);
        while (m_chunk.remaining() > 0 && m_paced->remaining() > 0) {
            size_t const old_size = m_body.size();
            // Grow by all that is left of the chunk, then cut back to what the limiter granted, or
            // to the old size on an error.
            m_body.resize(old_size + m_chunk.remaining());
            auto count = m_paced->read(std::span<char>(m_body.data() + old_size, m_chunk.remaining()));
            m_body.resize(old_size + (count ? *count : 0));
            if (!count)
                return fail(std::move(count).error());
        }
        // A block of exactly chunk_max_size bytes leaves an allowance of one and ends normally;
        // one more byte uses it up and stops the exchange without error, so the caller sees the
        // excess length.
        return m_paced->remaining() > 0;
    }

    bool paced() const { return m_paced.has_value(); }
    std::string take_body() { return std::move(m_body); }

private:
    HttpMethod m_method;
    std::optional<std::string_view> m_key;
    // A reference to the transport's own pointer, and m_key views the request's text, so both must
    // outlive the collector.
    std::shared_ptr<Limiter> const& m_limiter;
    std::stop_token m_cancel;
    uint64_t m_answer_limit;
    SpanReader m_chunk { {} }; // the bytes libcurl handed over last
    std::optional<ThrottledBody> m_paced;
    std::string m_body;
};

}

// The result views into `url` and lives no longer than it. "/v1/blocks/abc/2" gives "abc"; a URL
// ending in "/v1/blocks/" gives an empty key, not nullopt.
std::optional<std::string_view> block_key(std::string_view url)
{
    size_t const found = url.find(blocks_path);
    if (found == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = url.substr(found + blocks_path.size());
    size_t end = rest.find('/');
    // A further "/v1/blocks/" also ends the key; it starts with "/", so the slash search finds it.
    if (end != std::string_view::npos)
        rest = rest.substr(0, end);
    return rest;
}

std::chrono::milliseconds block_upload_time_limit(std::chrono::milliseconds base, uint64_t body_length)
{
    // Integer division drops the remainder: with a 60 s base, 999 bytes get 60 s and 2,500,000
    // bytes get 2560 s.
    return base + std::chrono::seconds(static_cast<int64_t>(body_length / 1000));
}

DesktopTransport::DesktopTransport(std::shared_ptr<CurlClient> client, std::shared_ptr<CurlClient> block_read_client, std::chrono::milliseconds block_timeout_base,
    std::chrono::milliseconds read_timeout, uint64_t answer_limit)
    : m_client(std::move(client))
    , m_block_read_client(std::move(block_read_client))
    , m_block_timeout_base(block_timeout_base)
    , m_read_timeout(read_timeout)
    , m_answer_limit(answer_limit)
{
}

Result<ApiResponse> DesktopTransport::send(ApiRequest request)
{
    bool const has_body = request.body.has_value();
    std::optional<Pacing> const& pacing = request.pacing;
    // Without a limiter, or when the lane does not match the presence of a body, both flags are
    // false and the request goes out as a plain one.
    bool const paced_upload = m_limiter && pacing && pacing->lane == Direction::Upload && has_body;
    bool const paced_download = m_limiter && pacing && pacing->lane == Direction::Download && !has_body;

    CurlClient* client = m_client.get();
    CurlRequest exchange;
    exchange.method = request.method;
    exchange.url = request.url;
    exchange.headers = &request.headers;
    exchange.cancel = request.cancel;
    if (paced_upload)
        exchange.time_limit = block_upload_time_limit(m_block_timeout_base, request.body->size());
    else if (paced_download)
        client = m_block_read_client.get(); // its own read time-outs apply, nothing else
    else
        exchange.time_limit = request.timeout;
    // An absent stall limit lets the block client's own time-out take effect.
    if (!paced_download) {
        exchange.stall_limit = m_read_timeout;
        exchange.head_allowance = request.answer_hold;
    }

    // Declared outside the branch because `exchange` keeps raw pointers to them until perform()
    // returns; paced_body draws from body_bytes.
    std::optional<SpanReader> body_bytes;
    std::optional<ThrottledReader> paced_body;
    if (has_body) {
        body_bytes.emplace(*request.body);
        exchange.body = &*body_bytes;
        exchange.body_length = request.body->size();
        if (paced_upload) {
            paced_body.emplace(*body_bytes, m_limiter, pacing->key, Direction::Upload, request.cancel);
            exchange.body = &*paced_body;
        }
    }

    std::optional<std::string_view> download_key;
    if (paced_download)
        download_key = pacing->key;
    BodyCollector collector(request.method, download_key, m_limiter, request.cancel, m_answer_limit);
    auto status = client->perform(exchange, collector);
    // Before a successful head arrives paced() is false, so a failed connection keeps its own
    // Offline text.
    if (!status) {
        // A paced block read that the network broke off; a pause or a cancel stays what it is.
        if (collector.paced() && status.error().is(CoreError::Kind::Offline))
            return fail(CoreError::offline("block read interrupted"));
        return std::unexpected(std::move(status).error());
    }
    ApiResponse response;
    response.status = *status;
    response.body = collector.take_body();
    return response;
}

Result<DesktopTransport> api_client(TransportSettings const& settings)
{
    auto client = TRY(build_http_client(std::nullopt, settings.client));
    // This client carries its own time-out because send() gives paced downloads no limits.
    auto block_read_client = TRY(build_http_client(settings.block_read_timeout, settings.client));
    return DesktopTransport(std::move(client), std::move(block_read_client), settings.block_timeout_base, settings.read_timeout,
        settings.answer_limit);
}

Result<DesktopTransport> api_client()
{
    return api_client(TransportSettings {});
}

DesktopTransport with_limiter(DesktopTransport transport, std::shared_ptr<Limiter> limiter)
{
    // A null limiter turns pacing off, since send() tests it before choosing a paced path.
    transport.m_limiter = std::move(limiter);
    return transport;
}

}
