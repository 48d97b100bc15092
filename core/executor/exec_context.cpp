/*
 * Gives an op the ways to stop without a value: a wait with its delay, or a new reading of one
 * remote node. That reading comes from the refusal itself when it carries a node and from a
 * request otherwise, and both routes end in a RemoteRefresh or an error. The gateway helpers stand
 * apart: one vets a block gateway's URL, the other rewords its refusal of a transfer.
 */
#include "core/executor/exec_context.h"

#include <cctype>

#include "core/api/curl_client.h"
#include "core/api/upload_rejection.h"

namespace drive {

Deferred defer(std::string message)
{
    return Deferred { false, 1000, std::move(message) };
}

Deferred defer_rescan(std::string message)
{
    return Deferred { true, 1000, std::move(message) };
}

Deferred defer_paused()
{
    return Deferred { false, 0, "paused" };
}

Deferred defer_stuck(std::string reason)
{
    return Deferred { false, 60'000, std::move(reason), true };
}

namespace {
// A 404 and a trashed node both give a refresh without a node. On other errors `cause` is dropped
// and the error of this request is returned in its place.
TransferStop refresh_from(Result<RemoteNode> answer, Uuid const& id, std::optional<CoreError> cause)
{
    if (!answer) {
        if (answer.error().has_status(404))
            return RemoteRefresh { id, std::nullopt, std::move(cause) };
        return answer.error();
    }
    if (answer->trashed)
        return RemoteRefresh { id, std::nullopt, std::move(cause) };
    return RemoteRefresh { id, answer->node, std::move(cause) };
}

// Only `text` is lowered, so `prefix` must already be in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t index = 0; index < prefix.size(); ++index)
        if (std::tolower(static_cast<unsigned char>(text[index])) != prefix[index])
            return false;
    return true;
}
}

TransferStop refresh_remote_state(ExecContext const& ctx, Uuid const& id, std::optional<CoreError> cause)
{
    return refresh_from(ctx.api.get_node(ctx.namespace_id, id), id, std::move(cause));
}

TransferStop refresh_state_after_conflict(ExecContext const& ctx, CoreError const& error, Uuid const& id)
{
    // The refresh uses the id of the node the refusal carried, not `id`, so that the put or delete
    // falls on the node it describes.
    if (auto const* http = error.http_error(); http && http->current) {
        auto const& current = *http->current;
        if (current.trashed)
            return RemoteRefresh { current.node.id, std::nullopt, error };
        return RemoteRefresh { current.node.id, current.node, error };
    }
    return refresh_remote_state(ctx, id, error);
}

Result<void> check_gateway_url(std::string_view gateway_url)
{
    if (starts_with_ignoring_case(gateway_url, "https://"))
        return {};
    if (starts_with_ignoring_case(gateway_url, "http://")) {
        auto authority = gateway_url.substr(7);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (authority.find('@') == std::string_view::npos) {
            std::string_view host = authority;
            if (host.starts_with("[")) {
                auto close = host.find(']');
                host = close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
            } else {
                host = host.substr(0, host.find(':'));
            }
            if (!host.empty() && is_loopback_host(host))
                return {};
        }
    }
    return fail(CoreError::remote("block gateway is not https: " + std::string(gateway_url)));
}

CoreError gateway_error(CoreError error)
{
    // The kind of rejection is asked for even on 401 and 403, so a refusal of the content keeps
    // its own error under those statuses too.
    if ((!error.has_status(401) && !error.has_status(403)) || upload_rejection_kind(error))
        return error;
    return CoreError::remote("block gateway refused the transfer: " + error.http_error()->to_string());
}

std::string digest_text(ContentHash const& hash)
{
    return hash.to_hex();
}

}
