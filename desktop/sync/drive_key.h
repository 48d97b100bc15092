#pragma once

// One drive as the sync service names it, made once: the namespace id (as a Uuid, and as the
// text that keys the worker and status tables and the bindings), the identity of its databases
// and their store id (the name of its database files and, for an on-demand drive, its root
// key: its sync root's identity and its provider's key).

#include <string>
#include <string_view>

#include "core/store/store_identity.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

struct DriveKey {
    StoreIdentity identity;
    std::string namespace_text; // identity.namespace_id, lowercase and hyphenated
    std::string store_id;       // store_id(identity)

    explicit DriveKey(StoreIdentity drive_identity);
    // From the texts a binding keeps; InvalidId when either id is not a UUID.
    static Result<DriveKey> parse(std::string_view server, std::string_view account, std::string_view namespace_id);

    Uuid namespace_id() const { return identity.namespace_id; }
    // Store id + ".sqlite": the full-sync state database.
    std::string store_file_name() const { return store_id + ".sqlite"; }
    // Store id + ".stream.sqlite": the on-demand database.
    std::string stream_store_file_name() const { return store_id + ".stream.sqlite"; }
};

}
