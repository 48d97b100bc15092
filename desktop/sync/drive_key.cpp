/*
 * Builds a drive's key and derived texts from its identity, or from a binding's texts, where
 * parse() stops at the first id that is not a UUID.
 */
#include "desktop/sync/drive_key.h"

namespace drive {

// `identity` must stay the first member: the argument is moved into it, and the other two are
// computed from it.
DriveKey::DriveKey(StoreIdentity drive_identity)
    : identity(std::move(drive_identity))
    , namespace_text(identity.namespace_id.to_string())
    , store_id(drive::store_id(identity))
{
}

Result<DriveKey> DriveKey::parse(std::string_view server, std::string_view account, std::string_view namespace_id)
{
    auto account_id = TRY(parse_id(account));
    auto drive_id = TRY(parse_id(namespace_id));
    return DriveKey(StoreIdentity { std::string(server), account_id, drive_id });
}

}
