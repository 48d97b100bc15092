#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace drive::dev {

// One rule: requests for exactly `path` (any method) are answered with `status` and a Location
// header of `location`, at most `times` times (negative: without limit).
struct RedirectRule {
    int64_t id = 0;
    std::string path;
    std::string location;
    int status = 302;
    int64_t times = -1;
};

// Reads a rule from its JSON form: {"path", "location", "status"? (301, 302, 303, 307 or 308), "times"?}
Result<RedirectRule> parse_redirect_rule(Json const& value);

struct Redirect {
    int status = 302;
    std::string location;
};

// The redirects in force, in the order they were added; the first match wins. Thread-safe.
class RedirectTable {
public:
    int64_t add(RedirectRule rule);
    void clear();
    // The redirect for this path, counting it against the matching rule.
    std::optional<Redirect> take(std::string_view path);

private:
    std::mutex m_lock;
    std::vector<RedirectRule> m_rules; // guarded by m_lock
    int64_t m_next_id = 1;             // guarded by m_lock
};

}
