/*
 * Turns a store's identity into the label shown in errors, the hash that names its database file,
 * and JSON and back. The functions keep no state.
 */
#include "core/store/store_identity.h"

#include "core/model/node.h"
#include "core/util/content_hash.h"

namespace drive {

std::string identity_label(StoreIdentity const& identity)
{
    return identity.server + "/" + identity.account.to_string() + "/" + identity.namespace_id.to_string();
}

std::string store_id(StoreIdentity const& identity)
{
    Blake3Hasher hasher;
    hasher.update(std::string_view(identity.server));
    // Ends the server text, the one part of varying length. Changing this byte or the order of the
    // parts gives every drive another file name, so its existing database would no longer be
    // found.
    uint8_t const zero = 0;
    hasher.update(std::span<uint8_t const>(&zero, 1));
    hasher.update(std::span<uint8_t const>(identity.account.bytes));
    hasher.update(std::span<uint8_t const>(identity.namespace_id.bytes));
    return hasher.finish().to_hex();
}

OrderedJson store_identity_to_json(StoreIdentity const& identity)
{
    OrderedJson json = OrderedJson::object();
    json["server"] = identity.server;
    json["account"] = identity.account.to_string();
    json["namespace"] = identity.namespace_id.to_string();
    return json;
}

Result<StoreIdentity> store_identity_from_json(Json const& value)
{
    // The first missing or malformed field ends the read with its error.
    auto fields = TRY(JsonFields::of(value, "struct StoreIdentity"));
    StoreIdentity identity;
    identity.server = TRY(fields.string("server"));
    identity.account = TRY(uuid_field(fields, "account"));
    identity.namespace_id = TRY(uuid_field(fields, "namespace"));
    return identity;
}

}
