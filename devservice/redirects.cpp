/*
 * Checks redirect rules read from JSON and hands out redirects for matching paths until the rules
 * are used up. A rule gets its id when it joins the table; take() tries rules in the order added
 * and removes one after its last use. Counting happens under the table's lock, so two requests
 * cannot share a last use.
 */
#include "devservice/redirects.h"

namespace drive::dev {

Result<RedirectRule> parse_redirect_rule(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, "redirect"));
    RedirectRule rule;
    rule.path = TRY(fields.string("path"));
    if (rule.path.empty() || rule.path[0] != '/')
        return fail(fields.error("path", "must start with /"));
    rule.location = TRY(fields.string("location"));
    // The location goes into a header line as given.
    for (char c : rule.location) {
        // The cast keeps bytes of 128 and above, negative where char is signed, from counting as
        // control characters.
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            return fail(fields.error("location", "must not hold control characters"));
    }
    if (rule.location.empty())
        return fail(fields.error("location", "must not be empty"));
    auto status = TRY(fields.optional_int64("status")).value_or(302);
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return fail(fields.error("status", "must be 301, 302, 303, 307 or 308"));
    rule.status = int(status);
    rule.times = TRY(fields.optional_int64("times")).value_or(-1);
    if (rule.times == 0)
        return fail(fields.error("times", "must be positive, or negative for no limit"));
    return rule;
}

int64_t RedirectTable::add(RedirectRule rule)
{
    std::lock_guard lock(m_lock);
    rule.id = m_next_id++;
    m_rules.push_back(std::move(rule));
    return m_rules.back().id;
}

void RedirectTable::clear()
{
    std::lock_guard lock(m_lock);
    m_rules.clear();
}

std::optional<Redirect> RedirectTable::take(std::string_view path)
{
    std::lock_guard lock(m_lock);
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        if (it->path != path)
            continue;
        // Copied before the count, since erase destroys the rule.
        Redirect redirect { it->status, it->location };
        // With times 2 the first call leaves 1, the second reaches 0 and erases; a negative count
        // is left alone.
        if (it->times > 0 && --it->times == 0)
            m_rules.erase(it);
        return redirect;
    }
    return std::nullopt;
}

}
