/*
 * Reads a namespace's change feed and its conflict list with authorized GET requests. Each method
 * puts its arguments into a path, sends through send_authorized and decodes the JSON answer into a
 * wire type. list_changes and list_conflicts then convert that to the caller's types, while
 * wait_changes returns the wire type as it is. The first step that fails ends the call with its
 * error.
 */
#include <chrono>

#include "core/api/api_client.h"
#include "core/api/endpoint.h"
#include "core/api/problem.h"

namespace drive {

Result<RemoteChangePage> ApiClient::list_changes(Uuid namespace_id, int64_t cursor, uint32_t limit) const
{
    auto path = "/changes?cursor=" + std::to_string(cursor) + "&limit=" + std::to_string(limit);
    auto response = TRY(send_authorized(plain_request(HttpMethod::Get, namespace_url(namespace_id, path))));
    return remote_change_page_from_api(TRY(decode_json<ApiChangePage>(response)));
}

Result<ApiWait> ApiClient::wait_changes(Uuid namespace_id, int64_t cursor, uint32_t wait_seconds) const
{
    auto path = "/changes/wait?cursor=" + std::to_string(cursor) + "&timeoutSeconds=" + std::to_string(wait_seconds);
    // The service may hold the answer for the whole wait; allow a minute beyond it. In 64-bit
    // milliseconds this cannot overflow for any 32-bit wait.
    auto timeout = std::chrono::seconds(int64_t { wait_seconds } + 60);
    // send_authorized takes a builder, not a request, so a second attempt can have a fresh one.
    // With wait_seconds at 30 the timeout is 90 seconds and answer_hold 30.
    auto build = [url = namespace_url(namespace_id, path), timeout, wait_seconds] {
        ApiRequest request(HttpMethod::Get, url);
        request.timeout = timeout;
        request.answer_hold = std::chrono::seconds(wait_seconds);
        return Result<ApiRequest>(std::move(request));
    };
    auto response = TRY(send_authorized(build));
    return decode_json<ApiWait>(response);
}

Result<std::vector<ConflictPair>> ApiClient::list_conflicts(Uuid namespace_id) const
{
    auto response = TRY(send_authorized(plain_request(HttpMethod::Get, namespace_url(namespace_id, "/conflicts"))));
    auto list = TRY(decode_json<ApiConflictList>(response));
    std::vector<ConflictPair> pairs;
    pairs.reserve(list.items.size());
    for (auto const& item : list.items)
        pairs.emplace_back(item.original_id, item.copy.id);
    return pairs;
}

}
