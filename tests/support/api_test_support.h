#pragma once

// Test doubles and fixtures shared by the API client's tests (included by *_test.cpp only).

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/http.h"
#include "core/util/uuid.h"

namespace drive::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Records every request and answers from a script, in order. Running out of answers is an
// Offline error, so a test that sends more than it scripted fails visibly.
class RecordingTransport final : public HttpTransport {
public:
    void answer(uint16_t status, std::string body = {})
    {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(ApiResponse { status, std::move(body) });
    }
    void fail_with(CoreError error)
    {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(std::unexpected(std::move(error)));
    }

    Result<ApiResponse> send(ApiRequest request) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
        if (m_answers.empty())
            return std::unexpected(CoreError::offline("no scripted answer"));
        auto answer = std::move(m_answers.front());
        m_answers.pop_front();
        return answer;
    }

    std::vector<ApiRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    ApiRequest last() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests.back();
    }
    size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ApiRequest> m_requests;           // guarded by m_mutex
    std::deque<Result<ApiResponse>> m_answers;    // guarded by m_mutex
};

// Answers each request with a function of it; for tests whose answers depend on what was sent.
class AnsweringTransport final : public HttpTransport {
public:
    explicit AnsweringTransport(std::function<ApiResponse(ApiRequest const&)> answer)
        : m_answer(std::move(answer))
    {
    }
    Result<ApiResponse> send(ApiRequest request) override { return m_answer(request); }

private:
    std::function<ApiResponse(ApiRequest const&)> const m_answer; // must be safe to call concurrently
};

// Behaves as the session store does towards the client: without a session both calls fail with
// SignedOut "signed_out"; access_token hands out the current token; refresh returns the current
// token without asking anyone when it differs from the stale one (another thread refreshed
// already), otherwise takes the next scripted outcome and makes it current.
class FakeTokens final : public TokenSource {
public:
    explicit FakeTokens(std::string current = "access-1")
        : m_current(std::move(current))
    {
    }

    void sign_out()
    {
        std::lock_guard lock(m_mutex);
        m_signed_in = false;
    }
    void script_refresh(Result<std::string> outcome)
    {
        std::lock_guard lock(m_mutex);
        m_refreshes.push_back(std::move(outcome));
    }

    Result<std::string> access_token() override
    {
        std::lock_guard lock(m_mutex);
        ++m_access_calls;
        if (!m_signed_in)
            return std::unexpected(CoreError::signed_out("signed_out"));
        return m_current;
    }

    Result<std::string> refresh(std::string const& stale) override
    {
        std::lock_guard lock(m_mutex);
        m_stale.push_back(stale);
        if (!m_signed_in)
            return std::unexpected(CoreError::signed_out("signed_out"));
        if (!m_current.empty() && m_current != stale)
            return m_current;
        if (m_refreshes.empty())
            return std::unexpected(CoreError::signed_out("refresh_failed"));
        auto outcome = std::move(m_refreshes.front());
        m_refreshes.pop_front();
        if (outcome)
            m_current = *outcome;
        return outcome;
    }

    int access_calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_access_calls;
    }
    std::vector<std::string> refreshed() const
    {
        std::lock_guard lock(m_mutex);
        return m_stale;
    }

private:
    mutable std::mutex m_mutex;
    bool m_signed_in = true;                     // guarded by m_mutex
    std::string m_current;                       // guarded by m_mutex
    std::deque<Result<std::string>> m_refreshes; // guarded by m_mutex
    std::vector<std::string> m_stale;            // guarded by m_mutex
    int m_access_calls = 0;                      // guarded by m_mutex
};

inline Uuid id(char const* text) { return parse_id(text).value(); }

inline constexpr char const* namespace_text = "0190a000-0000-7000-8000-00000000000a";
inline constexpr char const* node_text = "0190a000-0000-7000-8000-000000000001";
inline constexpr char const* parent_text = "0190a000-0000-7000-8000-000000000002";
inline constexpr char const* revision_text = "0190a000-0000-7000-8000-000000000003";
inline constexpr char const* hash_text = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

// A minimal valid ApiNode object; `extra` is spliced in before the closing brace.
inline std::string node_json(std::string const& extra = {}, char const* node_id = node_text)
{
    std::string text = std::string(R"({"id":")") + node_id + R"(","parentId":")" + parent_text
        + R"(","kind":"file","name":"a.txt","version":3)";
    if (!extra.empty())
        text += "," + extra;
    return text + "}";
}

struct ExpectedRequest {
    HttpMethod method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout { std::chrono::seconds(120) };
};

inline void expect_request(ApiRequest const& actual, ExpectedRequest const& expected, std::string const& label)
{
    EXPECT_EQ(actual.method, expected.method) << label;
    EXPECT_EQ(actual.url, expected.url) << label;
    EXPECT_EQ(actual.headers, expected.headers) << label;
    EXPECT_EQ(actual.body, expected.body) << label;
    EXPECT_EQ(actual.timeout, expected.timeout) << label;
}

}
