/*
 * Fetches one resource with libcurl, one request per address, and returns the final status with
 * the body of a 2xx answer. The loop in fetch_update_resource checks an address, performs the
 * request and either follows a redirect or returns. During a request on_body decides from the
 * status whether the body is wanted and enforces the size limit; it reports back through the
 * Transfer that both share. One easy handle serves all hops, and the total time limit spans them.
 */
#include "desktop/updater/update_http.h"

#include <memory>

#include <curl/curl.h>

#include "desktop/updater/offer.h"

namespace drive {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int most_redirects = 10;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Holds libcurl's global state for as long as a request runs; the library counts the holders
// (thread-safe since 7.84).
class CurlLibrary {
public:
    // The result is kept because only a successful initialisation may be paired with a cleanup.
    CurlLibrary() { m_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }
    ~CurlLibrary()
    {
        if (m_ok)
            curl_global_cleanup();
    }
    CurlLibrary(CurlLibrary const&) = delete;
    CurlLibrary& operator=(CurlLibrary const&) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

// State of one hop, shared between the loop and on_body. The handle and answer are borrowed from
// fetch_update_resource, and a new Transfer is made for each hop.
struct Transfer {
    CURL* handle = nullptr;
    FetchAnswer* answer = nullptr;
    uint64_t max_body_bytes = 0;
    bool keep_body = false;
    bool looked = false;
    bool stopped = false;     // the body was not wanted: ended on purpose
    // Set when on_body refuses a body; it takes precedence over libcurl's own code.
    std::optional<CoreError> error;
};

// Other 3xx codes, such as 300 and 304, are returned to the caller as final answers.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Returns the length to continue. Returning 0 for a non-empty chunk makes libcurl abort with
// CURLE_WRITE_ERROR, so `stopped` or `error` is set first to tell the caller why.
size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    size_t const length = size * count;
    // The headers are complete when the first chunk arrives, so status and declared length are
    // judged once, here.
    if (!transfer.looked) {
        transfer.looked = true;
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        transfer.keep_body = status >= 200 && status <= 299;
        if (!transfer.keep_body) {
            // Redirect and error bodies are not read: an endless one must not hold the request.
            transfer.stopped = true;
            return 0;
        }
        // Stays at or becomes -1 when the server declares no length; the running check further
        // down then limits the body alone.
        curl_off_t declared = -1;
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared > 0 && uint64_t(declared) > transfer.max_body_bytes) {
            transfer.error = CoreError::remote("the answer is larger than " + std::to_string(transfer.max_body_bytes) + " bytes");
            return 0;
        }
        if (declared > 0) {
            // Reserving comes after the limit check, so a declared length cannot claim more memory
            // than max_body_bytes.
            if (auto reserved = transfer.answer->body.reserve(size_t(declared)); !reserved) {
                transfer.error = reserved.error();
                return 0;
            }
        }
    }
    // With a limit of 100 and 90 bytes held, a chunk of 10 is accepted and one of 11 fails before
    // it is stored.
    if (transfer.answer->body.size() + length > transfer.max_body_bytes) {
        transfer.error = CoreError::remote("the answer is larger than " + std::to_string(transfer.max_body_bytes) + " bytes");
        return 0;
    }
    if (auto appended = transfer.answer->body.append(std::string_view(data, length)); !appended) {
        transfer.error = appended.error();
        return 0;
    }
    return length;
}

}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view canonical_reason(uint16_t status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

Result<FetchAnswer> fetch_update_resource(std::string const& url, std::string_view accept, std::string const& user_agent,
    FetchLimits const& limits)
{
    // Declared first so that it is destroyed last, after the handle and the header list.
    CurlLibrary library;
    if (!library.ok())
        return fail(CoreError::remote("the HTTP library could not be initialised"));
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return fail(CoreError::remote("could not create an HTTP handle"));
    // libcurl does not copy the list, so it has to outlive every hop that uses it.
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
    if (!headers)
        return fail(CoreError::remote("out of memory"));

    // A fixed point in time, so that redirects share one limit instead of each getting a fresh
    // one.
    auto const deadline = limits.total ? std::optional(SteadyClock::now() + *limits.total) : std::nullopt;
    std::string address = url;
    for (int hop = 0;; ++hop) {
        if (!is_allowed_download_url(address))
            return fail(CoreError::remote(hop == 0 ? "Insecure address" : "Insecure redirect"));
        // Hop 0 is the original address and hops 1 to 10 are redirects; the eleventh redirect
        // gives hop 11 and fails.
        if (hop > most_redirects)
            return fail(CoreError::remote("too many redirects"));

        FetchAnswer answer;
        Transfer transfer { handle.get(), &answer, limits.max_body_bytes };
        char error_text[CURL_ERROR_SIZE] = {};
        CURL* easy = handle.get();
        // Clears the options of the previous hop, including its pointers to that hop's Transfer
        // and error buffer.
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Left to libcurl, a redirect would bypass the address check at the top of the loop.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which is needed when other threads are
        // running.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            // At least 1, because libcurl reads 0 as no timeout. With a total of 10 s and 4 s
            // spent on earlier hops, about 6000 is set.
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, left.count())));
        }
        if (limits.stall_window) {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long(limits.stall_rate));
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(limits.stall_window->count()));
        }

        CURLcode code = curl_easy_perform(easy);
        // Tested before the code, which would only say that writing failed.
        if (transfer.error)
            return fail(std::move(*transfer.error));
        // A deliberately ended body counts as success: a 404 with an error page arrives as
        // CURLE_WRITE_ERROR and is still returned as status 404 with an empty body.
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped))
            return fail(CoreError::remote(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code))));
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        if (is_redirect(status) && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
            // The text belongs to the handle, so it is copied before the next hop resets it. A
            // redirect status without a target falls through and is returned as the answer.
            address = next;
            continue;
        }
        answer.status = uint16_t(status);
        return answer;
    }
}

}
