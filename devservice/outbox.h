#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace drive::dev {

// The mail the development service would have sent: codes and links, kept in memory so tests
// and a developer can read them (GET /v1/dev/outbox). The only place a mailed code is kept in
// the clear; the service itself keeps its digest. Thread-safe.
class Outbox {
public:
    struct Message {
        std::string to;
        std::string kind; // "mfa_code", ...
        std::optional<std::string> code;
        std::optional<std::string> link;
        int64_t sent_at = 0; // Unix milliseconds
    };

    void add(Message message);
    // {"items": [{"to", "kind", "code", "link", "sentAt"}]}, oldest first; only those to `to` when given.
    OrderedJson list(std::optional<std::string> const& to);

private:
    std::mutex m_lock;
    std::vector<Message> m_messages; // guarded by m_lock; the last 1000
};

}
