#pragma once

#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

// The server, account and namespace one state database belongs to. The namespace id is also
// the id of the drive's root node.
struct StoreIdentity {
    std::string server; // compared byte for byte: another spelling is another identity
    Uuid account;
    Uuid namespace_id;

    friend bool operator==(StoreIdentity const&, StoreIdentity const&) = default;
};

// "<server>/<account>/<namespace>", the UUIDs lowercase and hyphenated; the text identity
// errors show.
std::string identity_label(StoreIdentity const& identity);

// The 64 lowercase hex digits of BLAKE3(server bytes, one zero byte, the account's 16 bytes,
// the namespace's 16 bytes). Names the drive's database file: store id + ".sqlite".
std::string store_id(StoreIdentity const& identity);

// {"server":...,"account":...,"namespace":...} in this order. The reader requires all three
// keys, refuses a repeated key, skips unknown ones and accepts every UUID text form.
OrderedJson store_identity_to_json(StoreIdentity const& identity);
Result<StoreIdentity> store_identity_from_json(Json const& value);

}
