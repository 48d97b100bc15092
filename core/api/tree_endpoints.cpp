/*
 * Implements the node, folder and listing calls of ApiClient. Each call builds a URL under the
 * namespace and passes the request to send_authorized. Calls that return a node share node_answer;
 * the two listings decode a page and convert its items.
 */
#include "core/api/api_client.h"
#include "core/api/endpoint.h"
#include "core/api/problem.h"

namespace drive {

namespace {
// Takes the Result unopened so that callers can pass send_authorized's answer straight in. A
// failed send keeps its error, and a status outside 2xx becomes an error in decode_json.
Result<RemoteNode> node_answer(Result<ApiResponse> response)
{
    if (!response)
        return fail(std::move(response).error());
    return remote_node_from_api(TRY(decode_json<ApiNode>(*response)));
}

std::vector<RemoteNode> convert(std::vector<ApiNode> items)
{
    std::vector<RemoteNode> nodes;
    nodes.reserve(items.size());
    for (auto& item : items)
        nodes.push_back(remote_node_from_api(std::move(item)));
    return nodes;
}

// The token is escaped because a raw "&" or "+" would change the query's meaning: limit 50 with
// token "a+b" gives "?limit=50&pageToken=a%2Bb". Without a token the parameter is left out, which
// asks for the first page.
std::string page_query(uint32_t limit, std::optional<std::string> const& page_token)
{
    std::string query = "?limit=" + std::to_string(limit);
    if (page_token)
        query += "&pageToken=" + percent_encode_query(*page_token);
    return query;
}
}

Result<RemoteNode> ApiClient::get_node(Uuid namespace_id, Uuid node_id) const
{
    return node_answer(send_authorized(plain_request(HttpMethod::Get, namespace_url(namespace_id, "/nodes/" + node_id.to_string()))));
}

Result<RemoteNode> ApiClient::update_node(Uuid namespace_id, Uuid node_id, ApiUpdateNode const& update) const
{
    auto build = json_body_request(HttpMethod::Patch, namespace_url(namespace_id, "/nodes/" + node_id.to_string()), update.to_json());
    return node_answer(send_authorized(build));
}

Result<void> ApiClient::trash_node(Uuid namespace_id, Uuid node_id, int64_t if_version) const
{
    // The version travels in the query here, whereas update_node sends it in its JSON body.
    auto path = "/nodes/" + node_id.to_string() + "?ifVersion=" + std::to_string(if_version);
    TRY(send_authorized(plain_request(HttpMethod::Delete, namespace_url(namespace_id, path))));
    return {};
}

Result<RemoteNode> ApiClient::restore_node(Uuid namespace_id, Uuid node_id) const
{
    // No version goes with a restore, unlike an update or a trash.
    auto path = "/nodes/" + node_id.to_string() + "/restore";
    return node_answer(send_authorized(plain_request(HttpMethod::Post, namespace_url(namespace_id, path))));
}

Result<RemoteNode> ApiClient::create_folder(Uuid namespace_id, ApiCreateFolder const& folder) const
{
    return node_answer(send_authorized(json_body_request(HttpMethod::Post, namespace_url(namespace_id, "/folders"), folder.to_json())));
}

// Fetches one page per call; the returned next_page_token is passed back in as page_token to get
// the next one.
Result<RemoteNodePage> ApiClient::list_children(Uuid namespace_id, Uuid folder_id, std::optional<std::string> const& page_token,
    uint32_t limit) const
{
    auto path = "/nodes/" + folder_id.to_string() + "/children" + page_query(limit, page_token);
    auto response = TRY(send_authorized(plain_request(HttpMethod::Get, namespace_url(namespace_id, path))));
    auto page = TRY(decode_json<ApiNodePage>(response));
    return RemoteNodePage { convert(std::move(page.items)), std::move(page.next_page_token) };
}

Result<RemoteSnapshotPage> ApiClient::list_snapshot(Uuid namespace_id, std::optional<std::string> const& page_token,
    uint32_t limit) const
{
    auto response = TRY(send_authorized(plain_request(HttpMethod::Get, namespace_url(namespace_id, "/snapshot" + page_query(limit, page_token)))));
    auto page = TRY(decode_json<ApiSnapshotPage>(response));
    // The cursor is handed on with each page, so a caller can keep it beside the nodes.
    return RemoteSnapshotPage { convert(std::move(page.items)), page.cursor, std::move(page.next_page_token) };
}

}
