/*
 * Fetches and stores single blocks, addressed by content hash, at a gateway that is given a
 * transfer token rather than the account's session. Both calls build the same form of URL, attach
 * the token, tag the request with a pacing direction and the namespace, and hand it to send
 * instead of send_authorized. The reply then passes through gateway_answer, so a status outside
 * 2xx becomes an error before a caller sees the body.
 */
#include "core/api/api_client.h"
#include "core/api/problem.h"

namespace drive {

namespace {
// Trailing slashes are cut first, so a gateway URL given with or without one yields a single slash
// before "v1".
std::string block_url(std::string_view gateway_url, Uuid namespace_id, ContentHash const& hash)
{
    return trim_trailing_slashes(gateway_url) + "/v1/blocks/" + namespace_id.to_string() + "/" + hash.to_hex();
}

// The gateway's answer: only a 2xx is success; a 401 is not a reason to refresh the account's
// session, the grant is simply spent.
Result<ApiResponse> gateway_answer(Result<ApiResponse> response)
{
    if (!response)
        return response;
    if (!is_success_status(response->status))
        return fail(error_from_response(response->status, response->body));
    return response;
}
}

Result<std::string> ApiClient::get_block(std::string_view gateway_url, std::string_view transfer_token, Uuid namespace_id,
    ContentHash const& hash) const
{
    ApiRequest request(HttpMethod::Get, block_url(gateway_url, namespace_id, hash));
    bearer_header(request, transfer_token);
    request.pacing = Pacing { Direction::Download, namespace_id.to_string() };
    auto response = TRY(gateway_answer(send(std::move(request))));
    return std::move(response.body);
}

Result<void> ApiClient::put_block(std::string_view gateway_url, std::string_view transfer_token, Uuid namespace_id,
    ContentHash const& hash, std::string bytes) const
{
    ApiRequest request(HttpMethod::Put, block_url(gateway_url, namespace_id, hash));
    bearer_header(request, transfer_token);
    set_content_type(request, "application/octet-stream");
    request.body = std::move(bytes);
    request.pacing = Pacing { Direction::Upload, namespace_id.to_string() };
    TRY(gateway_answer(send(std::move(request))));
    return {};
}

}
