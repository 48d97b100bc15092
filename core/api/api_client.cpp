/*
 * Builds the service URLs and carries out authorised calls. send_authorized asks the token source
 * for a token, has the request built, adds the bearer header and sends; on a 401 it either ends
 * the session or refreshes and sends once more. The members are const after construction, so
 * threads share a client without a lock, and send puts the client's cancel token on each request
 * it passes on.
 */
#include "core/api/api_client.h"

#include "core/api/problem.h"

namespace drive {

std::shared_ptr<ApiClient> ApiClient::create(std::string_view base, std::shared_ptr<HttpTransport> transport,
    std::shared_ptr<TokenSource> tokens)
{
    return std::shared_ptr<ApiClient>(new ApiClient(trim_trailing_slashes(base), std::move(transport), std::move(tokens), {}));
}

ApiClient::ApiClient(std::string base_url, std::shared_ptr<HttpTransport> transport, std::shared_ptr<TokenSource> tokens,
    std::stop_token cancel)
    : m_base_url(std::move(base_url))
    , m_transport(std::move(transport))
    , m_tokens(std::move(tokens))
    , m_cancel(std::move(cancel))
{
}

std::shared_ptr<ApiClient> ApiClient::with_cancel(std::stop_token cancel) const
{
    return std::shared_ptr<ApiClient>(new ApiClient(m_base_url, m_transport, m_tokens, std::move(cancel)));
}

Result<void> ApiClient::check_cancel() const
{
    if (m_cancel.stop_requested())
        return fail(CoreError::cancelled("request cancelled"));
    return {};
}

Result<ApiResponse> ApiClient::send(ApiRequest request) const
{
    TRY(check_cancel());
    request.cancel = m_cancel;
    return m_transport->send(std::move(request));
}

std::string ApiClient::url(std::string_view path) const
{
    return m_base_url + std::string(path);
}

std::string ApiClient::namespace_url(Uuid namespace_id, std::string_view rest) const
{
    return m_base_url + "/v1/namespaces/" + namespace_id.to_string() + std::string(rest);
}

namespace {

std::string problem_code(ApiResponse const& response)
{
    // Both callers pass a 401, so the error is of the Http kind and has a code to read; an empty
    // body gives "unauthorized".
    auto error = error_from_response(response.status, response.body);
    return error.http_error()->code;
}

Result<ApiResponse> final_answer(ApiResponse response)
{
    if (!is_success_status(response.status))
        return fail(error_from_response(response.status, response.body));
    return response;
}
}

Result<ApiResponse> ApiClient::send_authorized(std::function<Result<ApiRequest>()> const& build) const
{
    auto send_with_token = [&](std::string_view token) -> Result<ApiResponse> {
        // Built anew for each attempt, because send consumes the request; the token goes on last,
        // so the builder never handles it.
        auto request = TRY(build());
        bearer_header(request, token);
        return send(std::move(request));
    };
    TRY(check_cancel());
    auto token = TRY(m_tokens->access_token());
    auto first = TRY(send_with_token(token));
    if (first.status != 401)
        return final_answer(std::move(first));

    auto code = problem_code(first);
    if (is_session_ending_code(code))
        return fail(CoreError::signed_out(std::move(code)));

    // Waiting for the first answer may take long; a cancel that fired meanwhile must not start a
    // refresh.
    TRY(check_cancel());
    // The refused token goes along so the source can tell whether it has been replaced already.
    auto fresh = TRY(m_tokens->refresh(token));
    auto second = TRY(send_with_token(fresh));
    if (second.status == 401)
        return fail(CoreError::signed_out(problem_code(second)));
    return final_answer(std::move(second));
}

}
