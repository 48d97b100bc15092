#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace drive::dev {

// What to do to one request instead of, or besides, answering it normally.
struct FaultAction {
    int status = 0;              // 0: answer normally (after the latency, possibly cut)
    std::string code;            // problem code of the injected answer; empty: the status's default
    std::string detail;
    int64_t latency_ms = 0;      // wait before handling
    std::optional<size_t> cut_after; // send only this many body bytes, then drop the connection
    std::optional<size_t> stall_after; // send this many body bytes, then nothing for `stall_ms`, then the rest
    int64_t stall_ms = 0;
    // The whole problem body of the injected answer, as given; it overrides `code` and `detail`.
    std::optional<std::string> problem;
};

// One rule: requests whose method matches (empty: any) and whose path starts with `path_prefix`
// get `action`, after `skip` matching requests went through untouched, at most `times` times
// (negative: without limit).
struct FaultRule {
    int64_t id = 0;
    std::string method;
    std::string path_prefix;
    FaultAction action;
    int64_t skip = 0;
    int64_t times = -1;
};

// Reads a rule from its JSON form:
// {"method"?, "path", "status"?, "code"?, "detail"?, "latencyMs"?, "cutAfterBytes"?, "stallAfterBytes"?,
//  "stallMs"?, "skip"?, "times"?, "problem"?}; "problem" is a JSON object sent whole as the answer's
// body (a status is then required), so a fault can carry the fields a real refusal carries.
Result<FaultRule> parse_fault_rule(Json const& value);

// The rules in force, in the order they were added; the first match wins. Thread-safe.
class FaultTable {
public:
    int64_t add(FaultRule rule);
    void clear();
    // The action for this request, counting it against the matching rule.
    std::optional<FaultAction> take(std::string_view method, std::string_view path);

private:
    std::mutex m_lock;
    std::vector<FaultRule> m_rules; // guarded by m_lock
    int64_t m_next_id = 1;          // guarded by m_lock
};

}
