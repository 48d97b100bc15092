#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/account.h"
#include "core/api/api_node.h"
#include "core/api/changes.h"
#include "core/api/content.h"
#include "core/api/http.h"
#include "core/api/tree.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

// The blocking client of the service's API host and its block gateway. Unchanged after
// construction and shared between threads by std::shared_ptr; it keeps no state, takes no lock
// and retries nothing beyond the one resend after a refused token. Every call returns a value or
// a CoreError: the token source's or transport's error unchanged, SignedOut from the 401 rule,
// Http for any other failing status, Serialization for a 2xx answer that is not the expected
// record, Cancelled once the client's cancel token has fired.
//
// A client carries one cancel token (none for a client made by create). Whoever must be able to
// stop its calls midway (a drive's runner, watcher and transfers, a read of a file being closed)
// takes a client of its own with with_cancel: a cheap copy sharing the transport and the tokens.
class ApiClient {
public:
    // `base` loses every trailing "/".
    static std::shared_ptr<ApiClient> create(std::string_view base, std::shared_ptr<HttpTransport> transport,
        std::shared_ptr<TokenSource> tokens);

    ApiClient(ApiClient const&) = delete;
    ApiClient& operator=(ApiClient const&) = delete;

    // A client on the same transport and tokens whose every request carries `cancel`: once it
    // fires, calls in progress end at once with Cancelled and new ones fail without a request.
    std::shared_ptr<ApiClient> with_cancel(std::stop_token cancel) const;
    std::stop_token const& cancel_token() const { return m_cancel; }

    std::string const& base_url() const { return m_base_url; }
    HttpTransport& transport() const { return *m_transport; }
    TokenSource& tokens() const { return *m_tokens; }

    // The authorised call. `build` makes the request without Authorization and runs once per
    // attempt. A 401 whose code ends the session gives SignedOut at once; any other 401 leads to
    // one refresh and one resend, and a second 401 gives SignedOut with its code. A final answer
    // outside 200..299 gives error_from_response; a 2xx answer is returned for decoding.
    Result<ApiResponse> send_authorized(std::function<Result<ApiRequest>()> const& build) const;

    // Account (GET /v1/namespaces, /v1/organizations, /v1/me/devices).
    Result<std::vector<ApiNamespace>> list_namespaces() const;
    Result<std::vector<ApiOrganization>> list_organizations() const;
    // This installation's device: the first entry marked current, or none.
    Result<std::optional<ApiDevice>> list_devices() const;

    // Tree. Page tokens are percent-encoded; limits are passed on unchecked.
    Result<RemoteNode> get_node(Uuid namespace_id, Uuid node_id) const;
    Result<RemoteNode> update_node(Uuid namespace_id, Uuid node_id, ApiUpdateNode const& update) const;
    // A 2xx answer is success whatever its body.
    Result<void> trash_node(Uuid namespace_id, Uuid node_id, int64_t if_version) const;
    Result<RemoteNode> restore_node(Uuid namespace_id, Uuid node_id) const;
    Result<RemoteNode> create_folder(Uuid namespace_id, ApiCreateFolder const& folder) const;
    Result<RemoteNodePage> list_children(Uuid namespace_id, Uuid folder_id, std::optional<std::string> const& page_token,
        uint32_t limit) const;
    Result<RemoteSnapshotPage> list_snapshot(Uuid namespace_id, std::optional<std::string> const& page_token, uint32_t limit) const;

    // Change feed. wait_changes gives the transport a limit of the wait plus 60 s.
    Result<RemoteChangePage> list_changes(Uuid namespace_id, int64_t cursor, uint32_t limit) const;
    Result<ApiWait> wait_changes(Uuid namespace_id, int64_t cursor, uint32_t wait_seconds) const;
    Result<std::vector<ConflictPair>> list_conflicts(Uuid namespace_id) const;

    // Content.
    Result<ApiManifest> get_manifest(Uuid namespace_id, Uuid revision_id, std::optional<Uuid> node_id) const;
    Result<ApiUploadPlan> find_missing_blocks(Uuid namespace_id, std::vector<ApiBlockRef> const& blocks,
        std::optional<Uuid> target_id) const;
    Result<RemoteNode> commit_revision(Uuid namespace_id, ApiCommitRevision const& commit) const;

    // Block gateway: the transport only, with the grant's transfer token; no refresh, and a 401
    // is CoreError::Http like any other failing status. The bytes are not checked here. Both are
    // paced in their lane under the namespace id as transfer key.
    Result<std::string> get_block(std::string_view gateway_url, std::string_view transfer_token, Uuid namespace_id,
        ContentHash const& hash) const;
    Result<void> put_block(std::string_view gateway_url, std::string_view transfer_token, Uuid namespace_id,
        ContentHash const& hash, std::string bytes) const;

private:
    ApiClient(std::string base_url, std::shared_ptr<HttpTransport> transport, std::shared_ptr<TokenSource> tokens,
        std::stop_token cancel);

    // Cancelled when the cancel token has fired; nothing otherwise.
    Result<void> check_cancel() const;
    // Sends `request` with the client's cancel token.
    Result<ApiResponse> send(ApiRequest request) const;

    // base_url + path.
    std::string url(std::string_view path) const;
    // base_url + "/v1/namespaces/" + namespace id + rest.
    std::string namespace_url(Uuid namespace_id, std::string_view rest) const;

    std::string const m_base_url;
    std::shared_ptr<HttpTransport> const m_transport;
    std::shared_ptr<TokenSource> const m_tokens;
    std::stop_token const m_cancel;
};

}
