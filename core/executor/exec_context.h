#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/api/api_client.h"
#include "core/executor/cache_accounting.h"
#include "core/manifest/local_root.h"
#include "core/executor/transfer_registry.h"
#include "core/model/node.h"
#include "core/util/core_error.h"
#include "core/util/uuid.h"

namespace drive {

// What one op runs with; built by the runner for each op and borrowed for the call.
struct ExecContext {
    ApiClient const& api;
    LocalRoot const& root;
    Uuid namespace_id;
    uint64_t transfer_workers = 4;
    // Optional shared records; absent in every runner the desktop sync service builds.
    std::shared_ptr<CacheAccounting> cache_accounting;
    std::shared_ptr<TransferRegistry> transfer_registry;
    // Blocks an upload keeps in flight: each waits while the service checks and stores it
    // before it answers, so more are needed than for a download to keep the connection busy.
    uint64_t upload_workers = 8;
};

// An op put back to wait: `message` becomes its last error, it is due again after `delay_ms`,
// and `rescan` asks for a scan of the local folder before the next planning pass.
struct Deferred {
    bool rescan = false;
    uint64_t delay_ms = 1000;
    std::string message;
    // The op cannot run while the item stands as it is (a name this computer cannot hold,
    // something that is not a file or folder in the way): a problem for the user to see, not
    // work in progress. `message` is the plain reason.
    bool stuck = false;

    friend bool operator==(Deferred const&, Deferred const&) = default;
};

Deferred defer(std::string message);
Deferred defer_rescan(std::string message);
// "paused", due again at once.
Deferred defer_paused();
// A stuck op, looked at again after a minute.
Deferred defer_stuck(std::string reason);

// The service reported a state other than the planned one: the cached remote node `id` is to be
// replaced by `node`, or removed when `node` is absent.
struct RemoteRefresh {
    Uuid id;
    std::optional<NodeState> node;
    // The refusal that led to the refresh; becomes the op's failure should the refresh show
    // nothing new.
    std::optional<CoreError> cause;
};

// How a transfer or a refresh ends other than with its value.
using TransferStop = std::variant<Deferred, RemoteRefresh, CoreError>;
template<typename T>
using TransferResult = std::expected<T, TransferStop>;

inline std::unexpected<TransferStop> stop(TransferStop value) { return std::unexpected(std::move(value)); }

// The service's current view of one node: get_node; 404 or a trashed node removes the cached
// remote node, a live node replaces it; any other error is returned.
TransferStop refresh_remote_state(ExecContext const& ctx, Uuid const& id, std::optional<CoreError> cause = std::nullopt);
// The same after a refusal of the conflict kind: the node the problem carried when there is
// one (no request), else a get_node of `id`.
TransferStop refresh_state_after_conflict(ExecContext const& ctx, CoreError const& error, Uuid const& id);

// Whether the per-transfer token may go to this block gateway: only over https, or plain http
// to a loopback host (the development service). Fails with Remote naming the gateway otherwise.
Result<void> check_gateway_url(std::string_view gateway_url);

// A gateway refusal of the grant (401 or 403) ends only this op: it becomes Remote so that it is
// never taken for the end of the account's session or a refusal of the drive. A refusal of the
// content (upload_rejection_kind) and every other error pass unchanged.
CoreError gateway_error(CoreError error);

// Text of a digest in messages: 64 lowercase hex digits.
std::string digest_text(ContentHash const& hash);

}
