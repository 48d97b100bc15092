/*
 * Maps endpoints to handlers and gives handlers a reading view of the request. A table row pairs a
 * method and a path template with an access class and a function; path_pattern turns the template
 * into the expression a request is matched with, and path_placeholders lists its names in the
 * order of that expression's groups. RouteRequest::path_value joins the two by position, so both
 * functions must agree on what counts as a placeholder. Handlers pass the pieces on to DevService,
 * except for the fault and redirect rows, which work on their own tables.
 */
#include "devservice/route_table.h"

#include "devservice/faults.h"
#include "devservice/redirects.h"

namespace drive::dev {

// The names are views into `path_template`, without their braces, so they are usable only as long
// as the text behind it. A template without placeholders gives an empty vector.
std::vector<std::string_view> path_placeholders(std::string_view path_template)
{
    std::vector<std::string_view> names;
    for (size_t open = path_template.find('{'); open != std::string_view::npos; open = path_template.find('{', open + 1)) {
        auto close = path_template.find('}', open);
        // An opening brace that is not closed is no placeholder; path_pattern makes no group for
        // it either, so names and groups stay equal in number.
        if (close == std::string_view::npos)
            break;
        // In "/v1/blocks/{namespaceId}/{hash}" the first brace opens at 11 and closes at 23, so
        // the name is the 23 - 11 - 1 = 11 characters from 12 on.
        names.push_back(path_template.substr(open + 1, close - open - 1));
    }
    return names;
}

// "/v1/blocks/{namespaceId}/{hash}" becomes "/v1/blocks/([^/]+)/([^/]+)". No anchors are added, so
// the whole path has to be matched: a search would find "/v1/me" inside "/v1/me/devices".
std::string path_pattern(std::string_view path_template)
{
    std::string pattern;
    for (size_t i = 0; i < path_template.size(); ++i) {
        char c = path_template[i];
        if (c == '{') {
            auto close = path_template.find('}', i);
            if (close != std::string_view::npos) {
                // Exactly one capturing group per placeholder: path_value counts groups, and a
                // further one would shift the values after it.
                pattern += "([^/]+)";
                i = close;
                continue;
            }
        }
        // An unclosed brace ends up here too and is matched literally. Escaping parentheses also
        // keeps literal text from adding groups of its own.
        if (std::string_view(".^$|()[]*+?\\{}").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Finds the position of `name` among the placeholders and returns the group at that position, as a
// view into the request rather than a copy, so it must not outlive the request. A group matches at
// least one character, so an empty result means that there is no such placeholder or no match for
// it, not an empty segment.
std::string_view RouteRequest::path_value(std::string_view name) const
{
    auto names = path_placeholders(m_template);
    for (size_t i = 0; i < names.size(); ++i) {
        // Group 0 is the whole match, hence the + 1: for "hash" in
        // "/v1/blocks/{namespaceId}/{hash}" i is 1 and the value is in matches[2].
        if (names[i] == name && i + 1 < m_request.matches.size())
            return std::string_view(m_request.matches[i + 1].first, m_request.matches[i + 1].second);
    }
    return {};
}

std::optional<std::string> RouteRequest::query(char const* name) const
{
    // get_param_value answers an empty string for a missing parameter, so presence is asked first:
    // "?limit=" gives an empty string, no limit at all gives nullopt.
    if (!m_request.has_param(name))
        return std::nullopt;
    return m_request.get_param_value(name);
}

// Cuts the target after its first question mark, without decoding: "/v1/desktop/update?a=1%202"
// gives "a=1%202". A target without a query gives an empty string.
std::string RouteRequest::raw_query() const
{
    auto mark = m_request.target.find('?');
    return mark == std::string::npos ? std::string() : m_request.target.substr(mark + 1);
}

namespace {

using P = RouteParts const&;
using R = RouteRequest const&;

// Two steps can refuse the body, each with its own message: text that is not JSON, then JSON that
// is no fault rule. Only a rule that passed both reaches the table, so a refused request adds
// nothing.
Reply add_fault(P parts, R r)
{
    auto json = parse_json(r.body());
    if (!json)
        return problem(400, "bad_request", json.error().message());
    auto rule = parse_fault_rule(*json);
    if (!rule)
        return problem(400, "bad_request", rule.error().message());
    return json_reply(201, OrderedJson { { "id", parts.faults.add(std::move(*rule)) } });
}

Reply add_redirect(P parts, R r)
{
    auto json = parse_json(r.body());
    if (!json)
        return problem(400, "bad_request", json.error().message());
    auto rule = parse_redirect_rule(*json);
    if (!rule)
        return problem(400, "bad_request", rule.error().message());
    // The id comes from RedirectTable::add, which starts at 1 and goes on counting after a clear:
    // with two rules added and cleared, the next one answers 3.
    return json_reply(201, OrderedJson { { "id", parts.redirects.add(std::move(*rule)) } });
}

// The access column also decides what a handler may read: caller() dereferences an optional meant
// to be filled for Account rows, so no Open or Control row below uses it. Moving a row out of
// Account means changing its handler as well.
constexpr auto Open = Access::Open;
constexpr auto Account = Access::Account;
constexpr auto Control = Access::Control;

// clang-format off
Route const routes[] = {
    // Sessions and accounts.
    { "POST", "/v1/auth/refresh", Open, [](P p, R r) { return p.service.refresh(r.body()); } },
    { "POST", "/v1/auth/device-wipe", Open, [](P p, R r) { return p.service.acknowledge_wipe(r.body()); } },
    { "GET", "/v1/auth/features", Open, [](P p, R) { return p.service.auth_features(); } },
    { "POST", "/v1/auth/login", Open, [](P p, R r) { return p.service.login(r.body()); } },
    { "POST", "/v1/auth/mfa/verify", Open, [](P p, R r) { return p.service.verify_second_factor(r.body()); } },
    { "POST", "/v1/auth/mfa/email", Open, [](P p, R r) { return p.service.mail_challenge_code(r.body()); } },
    { "POST", "/v1/auth/logout", Account, [](P p, R r) { return p.service.logout(r.caller()); } },
    { "GET", "/v1/me", Account, [](P p, R r) { return p.service.get_me(r.caller()); } },
    { "POST", "/v1/me/reauth", Account, [](P p, R r) { return p.service.reauthenticate(r.caller(), r.body()); } },
    { "POST", "/v1/me/mfa/code", Account, [](P p, R r) { return p.service.mail_user_code(r.caller()); } },
    { "GET", "/v1/me/devices", Account, [](P p, R r) { return p.service.list_devices(r.caller()); } },
    { "GET", "/v1/namespaces", Account, [](P p, R r) { return p.service.list_namespaces(r.caller()); } },
    { "GET", "/v1/organizations", Account, [](P p, R r) { return p.service.list_organizations(r.caller()); } },
    { "GET", "/v1/organizations/{organizationId}/usage/me", Account, [](P p, R r) {
        // The name must be spelled as in the row's template: a misspelt one still compiles and
        // hands the service an empty id.
        return p.service.my_usage(r.caller(), r.path_value("organizationId")); } },
    { "POST", "/v1/impersonation/end", Account, [](P p, R r) { return p.service.end_impersonation(r.caller()); } },
    { "GET", "/v1/desktop/update", Open, [](P p, R r) { return p.service.update_check(r.raw_query()); } },
    { "GET", "/v1/desktop/packages/{name}", Open, [](P p, R r) { return p.service.get_package(r.path_value("name")); } },

    // Tree.
    { "GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}", Account, [](P p, R r) {
        // This row does not take ".../nodes/{nodeId}/children" although it stands before it,
        // because a placeholder stops at the next slash. Both ids are passed as plain text, so
        // swapping them would compile.
        return p.service.get_node(r.caller(), r.path_value("namespaceId"), r.path_value("nodeId")); } },
    { "PATCH", "/v1/namespaces/{namespaceId}/nodes/{nodeId}", Account, [](P p, R r) {
        return p.service.update_node(r.caller(), r.path_value("namespaceId"), r.path_value("nodeId"), r.body()); } },
    { "DELETE", "/v1/namespaces/{namespaceId}/nodes/{nodeId}", Account, [](P p, R r) {
        // The version comes from the query, not from a body; without ifVersion the service gets
        // nullopt.
        return p.service.trash_node(r.caller(), r.path_value("namespaceId"), r.path_value("nodeId"), r.query("ifVersion")); } },
    { "POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/restore", Account, [](P p, R r) {
        return p.service.restore_node(r.caller(), r.path_value("namespaceId"), r.path_value("nodeId")); } },
    { "GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/children", Account, [](P p, R r) {
        return p.service.list_children(r.caller(), r.path_value("namespaceId"), r.path_value("nodeId"), r.query("limit"),
            r.query("pageToken")); } },
    { "GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/folders", Account, [](P p, R r) {
        return p.service.list_folders(r.caller(), r.path_value("namespaceId"), r.path_value("nodeId"), r.query("limit"),
            r.query("pageToken")); } },
    { "POST", "/v1/namespaces/{namespaceId}/folders", Account, [](P p, R r) {
        return p.service.create_folder(r.caller(), r.path_value("namespaceId"), r.body()); } },
    { "GET", "/v1/namespaces/{namespaceId}/snapshot", Account, [](P p, R r) {
        return p.service.list_snapshot(r.caller(), r.path_value("namespaceId"), r.query("limit"), r.query("pageToken")); } },

    // Change feed.
    { "GET", "/v1/namespaces/{namespaceId}/changes", Account, [](P p, R r) {
        // The cursor goes before the limit here, while the listings above pass the limit before
        // the page token. The arguments share one type, so the compiler does not notice a mix-up.
        return p.service.list_changes(r.caller(), r.path_value("namespaceId"), r.query("cursor"), r.query("limit")); } },
    { "GET", "/v1/namespaces/{namespaceId}/changes/wait", Account, [](P p, R r) {
        return p.service.wait_changes(r.caller(), r.path_value("namespaceId"), r.query("cursor"), r.query("timeoutSeconds")); } },
    { "GET", "/v1/namespaces/{namespaceId}/conflicts", Account, [](P p, R r) {
        return p.service.list_conflicts(r.caller(), r.path_value("namespaceId")); } },
    { "POST", "/v1/namespaces/{namespaceId}/conflicts/{conflictId}/resolve", Account, [](P p, R r) {
        return p.service.resolve_conflict(r.caller(), r.path_value("namespaceId"), r.path_value("conflictId"), r.body()); } },

    // Content and the block gateway.
    { "GET", "/v1/namespaces/{namespaceId}/revisions/{revisionId}/manifest", Account, [](P p, R r) {
        return p.service.get_manifest(r.caller(), r.path_value("namespaceId"), r.path_value("revisionId"), r.query("nodeId")); } },
    { "POST", "/v1/namespaces/{namespaceId}/blocks/missing", Account, [](P p, R r) {
        return p.service.find_missing_blocks(r.caller(), r.path_value("namespaceId"), r.body()); } },
    { "POST", "/v1/namespaces/{namespaceId}/revisions", Account, [](P p, R r) {
        return p.service.commit_revision(r.caller(), r.path_value("namespaceId"), r.body()); } },
    { "POST", "/v1/namespaces/{namespaceId}/archives", Account, [](P p, R r) {
        return p.service.create_archive(r.caller(), r.path_value("namespaceId"), r.body()); } },
    // The target of the page's hidden form (the URL the archive call answers), not a call of the
    // typed client, so the API document leaves it out.
    { "POST", "/v1/archives", Open, [](P p, R r) { return p.service.download_archive(r.query("token")); } },
    { "GET", "/v1/blocks/{namespaceId}/{hash}", Open, [](P p, R r) {
        // Block rows are Open and so have no caller: the service gets the Authorization header as
        // sent, empty when the request has none, and has to judge it itself.
        return p.service.get_block(r.authorization(), r.path_value("namespaceId"), r.path_value("hash")); } },
    { "PUT", "/v1/blocks/{namespaceId}/{hash}", Open, [](P p, R r) {
        return p.service.put_block(r.authorization(), r.path_value("namespaceId"), r.path_value("hash"), r.body()); } },

    // Notifications.
    { "GET", "/v1/notifications", Account, [](P p, R r) {
        return p.service.list_notifications(r.caller(), r.query("organizationId"), r.query("filter"), r.query("limit")); } },
    { "GET", "/v1/notifications/unread", Account, [](P p, R r) { return p.service.unread_notifications(r.caller()); } },
    { "POST", "/v1/notifications/{notificationId}/read", Account, [](P p, R r) {
        return p.service.mark_notification_read(r.caller(), r.path_value("notificationId"), r.body()); } },
    { "POST", "/v1/notifications/read-all", Account, [](P p, R r) { return p.service.read_all_notifications(r.caller(), r.body()); } },
    { "GET", "/v1/notifications/stream", Account, [](P p, R r) {
        // A missing Accept counts as an empty one, while a missing Last-Event-ID stays nullopt, so
        // the service can tell it from an empty id.
        return p.service.notification_stream(r.caller(), r.header("Accept").value_or(""), r.header("Last-Event-ID")); } },
    { "GET", "/v1/notification-preferences", Account, [](P p, R r) { return p.service.notification_preferences(r.caller()); } },

    // Development control.
    { "POST", "/v1/dev/sign-in", Control, [](P p, R r) { return p.service.dev_sign_in(r.body()); } },
    { "POST", "/v1/dev/users", Control, [](P p, R r) { return p.service.dev_create_user(r.body()); } },
    { "GET", "/v1/dev/users/{name}/totp", Control, [](P p, R r) { return p.service.dev_totp_code(r.path_value("name")); } },
    { "GET", "/v1/dev/outbox", Control, [](P p, R r) { return p.service.dev_outbox(r.query("to")); } },
    { "GET", "/v1/dev/users/{name}", Control, [](P p, R r) { return p.service.dev_user(r.path_value("name")); } },
    { "POST", "/v1/dev/users/{name}/end", Control, [](P p, R r) { return p.service.dev_end_user(r.path_value("name"), r.body()); } },
    { "POST", "/v1/dev/team-drives", Control, [](P p, R r) { return p.service.dev_team_drive(r.body()); } },
    { "POST", "/v1/dev/namespaces/{namespaceId}/members", Control, [](P p, R r) {
        // Control handlers have no account to act for; the path and the body are all that this
        // call gets.
        return p.service.dev_set_member(r.path_value("namespaceId"), r.body()); } },
    { "POST", "/v1/dev/namespaces/{namespaceId}/quota", Control, [](P p, R r) {
        return p.service.dev_set_quota(r.path_value("namespaceId"), r.body()); } },
    { "POST", "/v1/dev/namespaces/{namespaceId}/expire-cursors", Control, [](P p, R r) {
        return p.service.dev_expire_cursors(r.path_value("namespaceId")); } },
    { "POST", "/v1/dev/namespaces/{namespaceId}/purge-trash", Control, [](P p, R r) {
        return p.service.dev_purge_trash(r.path_value("namespaceId")); } },
    { "POST", "/v1/dev/namespaces/{namespaceId}/conflicts", Control, [](P p, R r) {
        return p.service.dev_create_conflict(r.path_value("namespaceId"), r.body()); } },
    { "GET", "/v1/dev/namespaces/{namespaceId}/waiters", Control, [](P p, R r) {
        return p.service.dev_waiters(r.path_value("namespaceId")); } },
    { "POST", "/v1/dev/notifications", Control, [](P p, R r) { return p.service.dev_publish_notification(r.body()); } },
    { "POST", "/v1/dev/notifications/stream-events", Control, [](P p, R r) { return p.service.dev_stream_event(r.body()); } },
    { "POST", "/v1/dev/notifications/push", Control, [](P p, R r) { return p.service.dev_set_notification_push(r.body()); } },
    { "GET", "/v1/dev/streams", Control, [](P p, R) { return p.service.dev_streams(); } },
    { "GET", "/v1/dev/devices/{deviceId}", Control, [](P p, R r) { return p.service.dev_device(r.path_value("deviceId")); } },
    { "POST", "/v1/dev/devices/{deviceId}/end", Control, [](P p, R r) {
        return p.service.dev_end_device(r.path_value("deviceId"), r.body()); } },
    { "POST", "/v1/dev/devices/{deviceId}/expire-tokens", Control, [](P p, R r) {
        return p.service.dev_expire_tokens(r.path_value("deviceId")); } },
    { "POST", "/v1/dev/faults", Control, add_fault },
    { "DELETE", "/v1/dev/faults", Control, [](P p, R) { p.faults.clear(); return empty_reply(204); } },
    { "PUT", "/v1/dev/update", Control, [](P p, R r) { return p.service.dev_set_update(r.body()); } },
    { "DELETE", "/v1/dev/update", Control, [](P p, R) { return p.service.dev_set_update(std::nullopt); } },
    { "GET", "/v1/dev/update/requests", Control, [](P p, R) { return p.service.dev_update_requests(); } },
    { "PUT", "/v1/dev/update/packages/{name}", Control, [](P p, R r) {
        return p.service.dev_put_package(r.path_value("name"), r.body()); } },
    { "POST", "/v1/dev/redirects", Control, add_redirect },
    { "POST", "/v1/dev/flags", Control, [](P p, R r) { return p.service.dev_set_flags(r.body()); } },
    { "DELETE", "/v1/dev/redirects", Control, [](P p, R) { p.redirects.clear(); return empty_reply(204); } },
};
// clang-format on

}

// A view of the static array in row order, without a copy, so callers may keep it and the text its
// rows point to.
std::span<Route const> route_table() { return routes; }

}
