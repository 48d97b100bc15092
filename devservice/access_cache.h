#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/util/uuid.h"

namespace drive::dev {

// Access tokens the database already accepted, by digest: every API call names its token, and
// looking it up in memory spares each call the service's lock and a three-table query.
//
// Only acceptances are kept, with the token's expiry, which every use checks again. Whatever
// could refuse a kept token (a device or an account ended, a device's tokens expired) must
// call clear() while it holds the service's lock, and an acceptance may only be remembered
// under that same lock, right after the database said yes: a remembered acceptance can then
// never be older than the last revocation, and a revocation is seen by the very next call.
// Thread-safe.
class AccessCache {
public:
    struct Entry {
        Uuid user_id;
        Uuid device_id;
        int64_t expires_at = 0;
    };

    std::optional<Entry> find(std::string_view digest);
    void remember(std::string digest, Entry entry);
    void clear();

private:
    // A bound on memory, not a working-set size: far more tokens than any run has in use.
    static constexpr size_t most_entries = 4096;

    std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_entries; // guarded by m_lock: by token digest
};

}
