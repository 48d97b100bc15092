/*
 * Turns a JSON description into a checked fault rule, and keeps the table that decides which
 * fault, if any, hits a request. take() relies on the limits parse_fault_rule() enforces, since
 * add() stores a rule without checking it. One mutex covers the rules, their countdowns and the id
 * counter.
 */
#include "devservice/faults.h"

namespace drive::dev {

Result<FaultRule> parse_fault_rule(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, "fault"));
    FaultRule rule;
    rule.method = TRY(fields.optional_string("method")).value_or("");
    rule.path_prefix = TRY(fields.string("path"));
    if (rule.path_prefix.empty() || rule.path_prefix[0] != '/')
        return fail(fields.error("path", "must start with /"));
    // Absent and 0 both mean a normal answer. The range check comes before the narrowing to int
    // below.
    auto status = TRY(fields.optional_int64("status")).value_or(0);
    if (status != 0 && (status < 200 || status > 599))
        return fail(fields.error("status", "must be an HTTP status"));
    rule.action.status = int(status);
    rule.action.code = TRY(fields.optional_string("code")).value_or("");
    rule.action.detail = TRY(fields.optional_string("detail")).value_or("");
    rule.action.latency_ms = TRY(fields.optional_int64("latencyMs")).value_or(0);
    if (rule.action.latency_ms < 0 || rule.action.latency_ms > 600000)
        return fail(fields.error("latencyMs", "must be between 0 and 600000"));
    if (auto cut = TRY(fields.optional_uint64("cutAfterBytes")))
        rule.action.cut_after = size_t(*cut);
    if (auto stall = TRY(fields.optional_uint64("stallAfterBytes")))
        rule.action.stall_after = size_t(*stall);
    rule.action.stall_ms = TRY(fields.optional_int64("stallMs")).value_or(0);
    if (rule.action.stall_ms < 0 || rule.action.stall_ms > 600000)
        return fail(fields.error("stallMs", "must be between 0 and 600000"));
    if (auto const* body = fields.optional("problem")) {
        if (!body->is_object())
            return fail(fields.error("problem", "must be a JSON object"));
        // The problem is the body of an injected answer, and without a status there is no such
        // answer to carry it.
        if (status == 0)
            return fail(fields.error("problem", "needs a status"));
        rule.action.problem = body->dump();
    }
    rule.skip = TRY(fields.optional_int64("skip")).value_or(0);
    rule.times = TRY(fields.optional_int64("times")).value_or(-1);
    if (rule.skip < 0)
        return fail(fields.error("skip", "must not be negative"));
    // Zero is refused because take() counts down only positive values, so a zero would apply
    // without limit.
    if (rule.times == 0)
        return fail(fields.error("times", "must be positive, or negative for no limit"));
    return rule;
}

int64_t FaultTable::add(FaultRule rule)
{
    std::lock_guard lock(m_lock);
    // clear() does not reset the counter, so an id is not reused within one table.
    rule.id = m_next_id++;
    m_rules.push_back(std::move(rule));
    return m_rules.back().id;
}

void FaultTable::clear()
{
    std::lock_guard lock(m_lock);
    m_rules.clear();
}

std::optional<FaultAction> FaultTable::take(std::string_view method, std::string_view path)
{
    std::lock_guard lock(m_lock);
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        if (!it->method.empty() && it->method != method)
            continue;
        if (!path.starts_with(it->path_prefix))
            continue;
        // A skipped match still ends the search, so later rules do not see this request. With skip
        // 2 and times 1, two requests pass, the third gets the action and the rule is gone.
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        // Copied first, because erasing the rule destroys the original.
        auto action = it->action;
        if (it->times > 0 && --it->times == 0)
            m_rules.erase(it);
        return action;
    }
    return std::nullopt;
}

}
