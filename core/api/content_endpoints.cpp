/*
 * Asks the service for a revision's manifest, for the blocks it lacks before an upload, and to
 * commit a revision. Each call goes through send_authorized with something that builds the
 * request, and a failed send or decode returns at once. In an upload find_missing_blocks comes
 * first, since its plan carries the upload session id that ApiCommitRevision has to name.
 */
#include "core/api/api_client.h"
#include "core/api/endpoint.h"
#include "core/api/problem.h"

namespace drive {

Result<ApiManifest> ApiClient::get_manifest(Uuid namespace_id, Uuid revision_id, std::optional<Uuid> node_id) const
{
    auto path = "/revisions/" + revision_id.to_string() + "/manifest";
    if (node_id)
        path += "?nodeId=" + node_id->to_string();
    auto response = TRY(send_authorized(plain_request(HttpMethod::Get, namespace_url(namespace_id, path))));
    return decode_json<ApiManifest>(response);
}

Result<ApiUploadPlan> ApiClient::find_missing_blocks(Uuid namespace_id, std::vector<ApiBlockRef> const& blocks,
    std::optional<Uuid> target_id) const
{
    // Written once, before any token is asked for, and sent unchanged with both attempts.
    auto prepared = TRY(json_request(HttpMethod::Post, namespace_url(namespace_id, "/blocks/missing"), blocks_query_to_json(blocks, target_id)));
    // The lambda copies prepared on each call instead of moving it, so the request is still whole
    // for a second attempt.
    auto response = TRY(send_authorized([&prepared] { return Result<ApiRequest>(prepared); }));
    return decode_json<ApiUploadPlan>(response);
}

Result<RemoteNode> ApiClient::commit_revision(Uuid namespace_id, ApiCommitRevision const& commit) const
{
    auto response = TRY(send_authorized(json_body_request(HttpMethod::Post, namespace_url(namespace_id, "/revisions"), commit.to_json())));
    return remote_node_from_api(TRY(decode_json<ApiNode>(response)));
}

}
