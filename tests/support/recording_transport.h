#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/http.h"

namespace drive::test {

// One request as it went out.
struct SentRequest {
    HttpMethod method = HttpMethod::Get;
    std::string path; // the URL from the first "/v1/" on
    std::optional<std::string> body;
    std::string authorization; // empty when none was sent
};

// Passes every request on to `inner` and keeps a copy of it. `before_send`, when set, runs on the
// sending thread just before a request goes out (set it while nothing is being sent).
class RecordingTransport final : public HttpTransport {
public:
    explicit RecordingTransport(std::shared_ptr<HttpTransport> inner)
        : m_inner(std::move(inner))
    {
    }

    Result<ApiResponse> send(ApiRequest request) override
    {
        SentRequest sent;
        sent.method = request.method;
        auto start = request.url.find("/v1/");
        sent.path = start == std::string::npos ? request.url : request.url.substr(start);
        sent.body = request.body;
        for (auto const& [name, value] : request.headers) {
            if (name == "Authorization")
                sent.authorization = value;
        }
        if (before_send)
            before_send(sent);
        {
            std::lock_guard lock(m_lock);
            m_sent.push_back(sent);
        }
        return m_inner->send(std::move(request));
    }

    std::vector<SentRequest> sent() const
    {
        std::lock_guard lock(m_lock);
        return m_sent;
    }

    size_t count(HttpMethod method, std::string_view path) const
    {
        std::lock_guard lock(m_lock);
        size_t matching = 0;
        for (auto const& request : m_sent)
            matching += request.method == method && request.path == path;
        return matching;
    }

    void forget()
    {
        std::lock_guard lock(m_lock);
        m_sent.clear();
    }

    std::function<void(SentRequest const&)> before_send;

private:
    std::shared_ptr<HttpTransport> const m_inner;
    mutable std::mutex m_lock;
    std::vector<SentRequest> m_sent; // guarded by m_lock
};

}
