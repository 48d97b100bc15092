/*
 * Answers what an account sees of its organizations and its storage use, and lets a development
 * control replace parts of those answers. Each answer starts from database values and fixed
 * defaults, and stored overrides are then laid over it. The overrides live in three maps guarded
 * by m_lock: m_user_flags by user id, m_organization_flags by organization id, and m_usage_flags
 * by "organization/user". dev_set_flags checks a request against the rule tables and writes the
 * maps; list_organizations and my_usage read them on each call, so a change shows in the next
 * answer.
 */
#include <algorithm>
#include <array>

#include "devservice/service.h"
#include "devservice/service_util.h"

namespace drive::dev {

namespace {

// The kind decides what null means as well as what fits. For OptionalText, OptionalCount and
// Object null is a value to store; for Boolean, Text and Count it removes the override.
enum class FlagType { Boolean, Text, OptionalText, Count, OptionalCount, Object };

// The name is only a view. The tables below point it at string literals, which live as long as the
// program.
struct FlagRule {
    std::string_view name;
    FlagType type;
};

// The members a client reads; anything else is refused so tests describe real answers only.
constexpr std::array me_rules {
    FlagRule { "emailVerified", FlagType::Boolean },
    FlagRule { "platformStaff", FlagType::Boolean },
    FlagRule { "passwordExpiresAt", FlagType::OptionalText },
    FlagRule { "impersonation", FlagType::Object },
    FlagRule { "displayName", FlagType::Text },
};

// These are the members list_organizations fills with defaults. "id" and "name" are left out, so
// an override cannot make an entry disagree with its database row. A new default there needs a
// rule here before it can be overridden.
constexpr std::array organization_rules {
    FlagRule { "kind", FlagType::Text },
    FlagRule { "role", FlagType::Text },
    FlagRule { "effectivePlanId", FlagType::Text },
    FlagRule { "suspended", FlagType::Boolean },
    FlagRule { "memberSuspended", FlagType::Boolean },
    FlagRule { "ipBlocked", FlagType::Boolean },
    FlagRule { "clientIp", FlagType::OptionalText },
    FlagRule { "mfaEnrollmentRequired", FlagType::Boolean },
    FlagRule { "passwordExpired", FlagType::Boolean },
    FlagRule { "passwordMaxAgeDays", FlagType::OptionalCount },
};

// Matches the six members my_usage writes, so the whole usage answer can be overridden, the summed
// "usedBytes" included.
constexpr std::array usage_rules {
    FlagRule { "scope", FlagType::Text },
    FlagRule { "usedBytes", FlagType::Count },
    FlagRule { "limitBytes", FlagType::Count },
    FlagRule { "memberLimitBytes", FlagType::Count },
    FlagRule { "warningLevel", FlagType::Count },
    FlagRule { "canManage", FlagType::Boolean },
};

// Checks the JSON kind strictly, with no conversion: 1 is not a boolean, "5" is not a count, and
// 2.0 is not an integer.
bool fits(FlagType type, Json const& value)
{
    switch (type) {
    case FlagType::Boolean:
        return value.is_boolean();
    case FlagType::Text:
        return value.is_string();
    case FlagType::OptionalText:
        return value.is_string() || value.is_null();
    case FlagType::Count:
        // -1 is the service's "no limit".
        return value.is_number_integer() && value.get<int64_t>() >= -1;
    // Here null already says that there is no value, so -1 is not accepted and 0 is the lowest
    // number.
    case FlagType::OptionalCount:
        return value.is_null() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    case FlagType::Object:
        return value.is_object() || value.is_null();
    }
    // Reached only by a value outside the enum. Leaving out a default label lets the compiler warn
    // when a new FlagType has no case.
    return false;
}

// Merges the given members into the stored ones and leaves the others alone. With
// {"role":"admin","suspended":true} stored, {"suspended":null} leaves {"role":"admin"}. The first
// loop only checks and the second only writes, so a bad member late in the object cannot leave the
// earlier ones half merged.
template<size_t N>
Outcome<void> merge_flags(Json const& given, std::array<FlagRule, N> const& rules, std::string_view what, OrderedJson& stored)
{
    if (!given.is_object())
        return refuse(problem(400, "bad_request", std::string(what) + " must be an object"));
    for (auto const& [name, value] : given.items()) {
        auto rule = std::find_if(rules.begin(), rules.end(), [&](FlagRule const& r) { return r.name == name; });
        if (rule == rules.end())
            return refuse(problem(400, "bad_request", std::string(what) + " has no member " + name));
        // A null drops the override, except where null is the value itself (as for clientIp).
        bool drop = value.is_null() && rule->type != FlagType::OptionalText && rule->type != FlagType::OptionalCount
            && rule->type != FlagType::Object;
        if (!drop && !fits(rule->type, value))
            return refuse(problem(400, "bad_request", std::string(what) + "." + name + " has the wrong type"));
    }
    // The lookup needs no end check this time, because the first loop has already refused any name
    // without a rule.
    for (auto const& [name, value] : given.items()) {
        auto rule = std::find_if(rules.begin(), rules.end(), [&](FlagRule const& r) { return r.name == name; });
        bool drop = value.is_null() && rule->type != FlagType::OptionalText && rule->type != FlagType::OptionalCount
            && rule->type != FlagType::Object;
        // Erasing a name that was never stored does nothing, so dropping an override twice is
        // fine. A kept value goes through text because the request and the store use two different
        // JSON types.
        if (drop)
            stored.erase(name);
        else
            stored[name] = OrderedJson::parse(value.dump());
    }
    return {};
}

}

// The join starts from the caller's memberships, so an organization without one is not listed, and
// a caller with none gets an empty array.
Reply DevService::list_organizations(Caller const& caller)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto* statement = TRY(m_db.cached(
            "SELECT o.id, o.name FROM organization_members m JOIN organizations o ON o.id = m.organization_id "
            "WHERE m.user_id = ? ORDER BY o.name, o.id"));
        TRY(statement->bind_all(caller.user_id.to_string()));
        OrderedJson items = OrderedJson::array();
        while (TRY(statement->step())) {
            OrderedJson item = OrderedJson::object();
            auto id = TRY(statement->column_text(0));
            item["id"] = id;
            item["name"] = TRY(statement->column_text(1));
            item["kind"] = "company";
            item["role"] = "member";
            item["effectivePlanId"] = "free";
            item["suspended"] = false;
            item["memberSuspended"] = false;
            item["ipBlocked"] = false;
            item["clientIp"] = nullptr;
            item["mfaEnrollmentRequired"] = false;
            item["passwordExpired"] = false;
            item["passwordMaxAgeDays"] = nullptr;
            // Must come after the defaults, which would otherwise write over the overrides.
            apply_overrides(item, m_organization_flags, id);
            items.push_back(std::move(item));
        }
        return json_reply(200, items);
    });
}

// Membership is checked before anything else is looked at, so an organization that does not exist
// and one the caller does not belong to give the same 404.
Reply DevService::my_usage(Caller const& caller, std::string_view organization_text)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto organization = TRY(field(parse_id(organization_text)));
        auto* member = TRY(m_db.cached("SELECT 1 FROM organization_members WHERE organization_id = ? AND user_id = ?"));
        TRY(member->bind_all(organization.to_string(), caller.user_id.to_string()));
        bool belongs = TRY(member->step());
        member->reset();
        if (!belongs)
            return refuse(problem(404, "not_found", "no such organization"));
        // This override does more than show in the organization list: while it is true, the usage
        // call is refused as well. An organization with no stored flags, or with others only,
        // counts as false.
        auto flags = m_organization_flags.find(organization.to_string());
        if (flags != m_organization_flags.end() && flags->second.value("mfaEnrollmentRequired", false))
            return refuse(problem(403, "mfa_enrollment_required", "set up two-step verification first"));
        // Adds up the one revision each live node points to, so other revisions and trashed nodes
        // do not count, and nodes without a revision drop out of the join. SUM over no rows is
        // NULL, which COALESCE turns into 0.
        auto* used = TRY(m_db.cached(
            "SELECT COALESCE(SUM(r.size), 0) FROM nodes n JOIN revisions r ON r.id = n.revision_id "
            "JOIN namespaces s ON s.id = n.namespace_id WHERE s.organization_id = ? AND n.trashed_at IS NULL"));
        TRY(used->bind_all(organization.to_string()));
        // An aggregate without GROUP BY always gives one row, so only a failure of the step
        // matters here, not its result.
        TRY(used->step());
        auto used_bytes = TRY(used->column_int64(0));
        used->reset();
        OrderedJson usage = OrderedJson::object();
        usage["scope"] = "organization";
        usage["usedBytes"] = used_bytes;
        usage["limitBytes"] = -1;
        usage["memberLimitBytes"] = -1;
        usage["warningLevel"] = 0;
        usage["canManage"] = false;
        // The key must have the same order and separator as usage_key in dev_set_flags, or the
        // stored overrides would not be found.
        apply_overrides(usage, m_usage_flags, organization.to_string() + "/" + caller.user_id.to_string());
        return json_reply(200, usage);
    });
}

// Removes just this one member and keeps the user's other overrides. A caller who has none gets
// the same 204, so the call can be repeated.
Reply DevService::end_impersonation(Caller const& caller)
{
    std::lock_guard lock(m_lock);
    auto found = m_user_flags.find(caller.user_id.to_string());
    if (found != m_user_flags.end())
        found->second.erase("impersonation");
    return empty_reply(204);
}

// Works in a fixed order: member names, then the user and the organization, then whether each part
// has the ids it needs, then the merges, and the maps last. Parts that the body leaves out are not
// written.
Reply DevService::dev_set_flags(std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto json = TRY(parse_body(body));
        if (!json.is_object())
            return refuse(problem(400, "bad_request", "flags must be an object"));
        // A misspelt part is refused here; otherwise it would be ignored and the request would
        // seem to have worked.
        for (auto const& [name, value] : json.items()) {
            if (name != "user" && name != "organizationId" && name != "me" && name != "organization" && name != "usage")
                return refuse(problem(400, "bad_request", "flags have no member " + name));
        }
        std::optional<Uuid> user;
        if (json.contains("user")) {
            if (!json["user"].is_string())
                return refuse(problem(400, "bad_request", "user must be a user name"));
            auto* find = TRY(m_db.cached("SELECT id FROM users WHERE name = ?"));
            TRY(find->bind_all(json["user"].get<std::string>()));
            if (!TRY(find->step()))
                return refuse(problem(404, "not_found", "no such user"));
            // The text view is turned into a Uuid before the reset, since a column's text does not
            // outlast its row.
            user = TRY(parse_id(TRY(find->column_text_view(0))));
            find->reset();
        }
        std::optional<Uuid> organization;
        if (json.contains("organizationId")) {
            if (!json["organizationId"].is_string())
                return refuse(problem(400, "bad_request", "organizationId must be an organization id"));
            // The id is parsed and later written back with to_string, so the map key has the same
            // form as the one the reading calls build.
            auto id = parse_id(json["organizationId"].get<std::string>());
            if (!id)
                return refuse(problem(400, "bad_request", "organizationId must be an organization id"));
            auto* find = TRY(m_db.cached("SELECT 1 FROM organizations WHERE id = ?"));
            TRY(find->bind_all(id->to_string()));
            bool known = TRY(find->step());
            find->reset();
            if (!known)
                return refuse(problem(404, "not_found", "no such organization"));
            organization = *id;
        }
        if ((json.contains("me") || json.contains("usage")) && !user)
            return refuse(problem(400, "bad_request", "me and usage need a user"));
        if ((json.contains("organization") || json.contains("usage")) && !organization)
            return refuse(problem(400, "bad_request", "organization and usage need an organizationId"));
        // Checked on copies first, so a refused request changes nothing.
        auto stored = [](auto const& overrides, std::string const& key) {
            // Returns a copy of what is stored, or an empty object for a key not seen before.
            // Using find avoids adding an entry for a request that may still be refused.
            auto found = overrides.find(key);
            return found == overrides.end() ? OrderedJson::object() : found->second;
        };
        auto me = user ? stored(m_user_flags, user->to_string()) : OrderedJson::object();
        auto flags = organization ? stored(m_organization_flags, organization->to_string()) : OrderedJson::object();
        // Stays empty unless both ids are known. The checks above refuse "usage" without both, so
        // an empty key never reaches the map.
        auto usage_key = user && organization ? organization->to_string() + "/" + user->to_string() : std::string();
        auto usage = usage_key.empty() ? OrderedJson::object() : stored(m_usage_flags, usage_key);
        if (json.contains("me"))
            TRY(merge_flags(json["me"], me_rules, "me", me));
        if (json.contains("organization"))
            TRY(merge_flags(json["organization"], organization_rules, "organization", flags));
        if (json.contains("usage"))
            TRY(merge_flags(json["usage"], usage_rules, "usage", usage));
        // From here on nothing can be refused. If "me" is valid but "usage" has a wrong type, the
        // merge above has already returned and m_user_flags is as it was.
        if (json.contains("me"))
            m_user_flags[user->to_string()] = std::move(me);
        if (json.contains("organization"))
            m_organization_flags[organization->to_string()] = std::move(flags);
        if (json.contains("usage"))
            m_usage_flags[usage_key] = std::move(usage);
        return empty_reply(204);
    });
}

}
