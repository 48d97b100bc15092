/*
 * Keeps the service's users, devices, sessions and drive memberships in SQLite, and gives tests
 * the controls to create, end and inspect them. Each public call takes m_lock for its whole run,
 * and most do their work in a lambda whose result or refusal answer() turns into the reply. The
 * helpers take no lock and begin no transaction, except that team_drive_locked begins its own, so
 * their callers must hold the lock and, for the rest, have a transaction open. A sign-in flows
 * from ensure_user through a new device row to issue_session, and refresh later repeats that last
 * step from the device's stored row. Ending a device or user writes a code that refresh hands back
 * as its error, and clears m_access so that earlier acceptances are forgotten.
 */
#include <algorithm>

#include "core/util/time.h"
#include "devservice/service.h"
#include "devservice/service_util.h"
#include "devservice/tokens.h"

namespace drive::dev {

namespace {

// In seconds, so one hour; used when a sign-in names no "expiresIn".
constexpr int64_t default_token_lifetime = 3600;

// The match is exact and case-sensitive, as the text goes into members.role unchanged: "editor"
// passes, "Editor" does not. The refusal texts of team_drive_locked and dev_set_member spell out
// the same list and must change with it.
bool valid_role(std::string_view role)
{
    return role == "owner" || role == "manager" || role == "editor" || role == "commenter" || role == "viewer";
}

// These texts are stored in end_code and sent to clients as the problem code of a 401 by refresh,
// so they are part of the wire contract. acknowledge_wipe also compares against "device_wipe".
bool valid_end_code(std::string_view code)
{
    return code == "device_wipe" || code == "device_revoked" || code == "account_suspended";
}


}

// The root's id is the drive's id. Its creation is the feed's first change, so every cursor the
// service hands out is above 0, which clients take to mean "no cursor yet".
Result<void> DevService::create_root(Uuid const& ns)
{
    NodeRow root;
    root.id = ns;
    root.namespace_id = ns;
    root.kind = NodeKind::Folder;
    root.version = 1;
    root.updated_at = now_ms();
    // Both writes join the transaction the caller has open, so the root and its first change are
    // committed together with the namespace row that ensure_user or team_drive_locked inserted
    // just before.
    TRY(save_node(root));
    TRY(record_change(ns, "create", root, std::nullopt));
    return {};
}

// Finds the user by exact name or creates it with a personal drive, so a second call with the same
// name adds nothing. A new user takes four steps that belong together: user row, namespace row,
// owner membership and root folder; the caller's transaction keeps them whole. The cast to
// unsigned char in the name check keeps the bytes of non-ASCII UTF-8 text, negative where char is
// signed, from counting as control characters.
Outcome<Uuid> DevService::ensure_user(std::string_view name)
{
    // Names travel as a path segment of the control endpoints, so they hold no "/" or controls.
    bool plain = std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || (unsigned char)c < 0x20 || c == 0x7f; });
    // The limit counts bytes, not letters: 60 Arabic letters take 120 bytes in UTF-8 and are
    // refused.
    if (name.empty() || name.size() > 100 || !plain)
        return refuse(problem(400, "bad_request", "a user name of 1 to 100 bytes without \"/\" or control characters is required"));
    auto* find = TRY(m_db.cached("SELECT id FROM users WHERE name = ?"));
    TRY(find->bind_all(name));
    if (TRY(find->step())) {
        auto id = TRY(parse_id(TRY(find->column_text_view(0))));
        // The id is parsed into a Uuid before the reset, because SQLite keeps a row's text valid
        // only until the statement is stepped or reset.
        find->reset();
        return id;
    }
    find->reset();
    auto user = new_id();
    auto ns = new_id();
    auto* insert_user = TRY(m_db.cached("INSERT INTO users(id, name, personal_namespace) VALUES(?, ?, ?)"));
    TRY(insert_user->bind_all(user.to_string(), name, ns.to_string()));
    TRY(insert_user->run());
    // A personal drive belongs to an organization of its own that is not listed among the user's.
    auto* insert_namespace = TRY(m_db.cached(
        "INSERT INTO namespaces(id, organization_id, kind, name) VALUES(?, ?, 'personal', ?)"));
    // This organization id goes into the namespace row alone; no row is added to organizations or
    // organization_members for it.
    TRY(insert_namespace->bind_all(ns.to_string(), new_id().to_string(), name));
    TRY(insert_namespace->run());
    // list_namespaces starts from members, so without this row the owner would not see the drive.
    auto* insert_member = TRY(m_db.cached("INSERT INTO members(namespace_id, user_id, role) VALUES(?, ?, 'owner')"));
    TRY(insert_member->bind_all(ns.to_string(), user.to_string()));
    TRY(insert_member->run());
    TRY(create_root(ns));
    return user;
}

// Gives the device a new pair of tokens and builds the session answer. The device row must already
// be in place, as refresh joins through it. Earlier tokens of the device are left alone; a caller
// that replaces one, as refresh does, deletes it itself. The caller must commit before sending the
// reply, or the client would hold tokens the database does not know.
Outcome<Reply> DevService::issue_session(Uuid const& user, Uuid const& device, int64_t lifetime_seconds)
{
    // Tokens that expired a day ago are of no use to anyone; drop them so a long run stays small.
    auto* prune = TRY(m_db.cached("DELETE FROM access_tokens WHERE expires_at < ?"));
    TRY(prune->bind_all(now_ms() - 86400000));
    TRY(prune->run());
    auto refresh_token = TRY(random_token("rt_"));
    auto issued_at = now_ms();
    // Seconds become milliseconds here: issued at 1,000,000 with a lifetime of 3600 gives
    // 1,000,000 + 3,600,000 = 4,600,000. A lifetime of 0 makes both times equal.
    auto expires_at = issued_at + lifetime_seconds * 1000;
    // The "dev::" is needed: the variable being declared already hides the function of the same
    // name inside its own initializer. The same expires_at goes into the token and into its row
    // below, so the two agree.
    auto access_token = TRY(dev::access_token(user.to_string(), device.to_string(), issued_at, expires_at));
    auto* refresh = TRY(m_db.cached("INSERT INTO refresh_tokens(digest, device_id) VALUES(?, ?)"));
    // Only the digest is stored, for this token and the access token alike. The plain texts exist
    // just in the reply, so a lost token cannot be read back from the database.
    TRY(refresh->bind_all(token_digest(refresh_token), device.to_string()));
    TRY(refresh->run());
    auto* access = TRY(m_db.cached("INSERT INTO access_tokens(digest, device_id, expires_at) VALUES(?, ?, ?)"));
    TRY(access->bind_all(token_digest(access_token), device.to_string(), expires_at));
    TRY(access->run());
    OrderedJson session = OrderedJson::object();
    session["accessToken"] = access_token;
    session["refreshToken"] = refresh_token;
    // Sent in seconds, as it was passed in, unlike the stored expires_at.
    session["expiresIn"] = lifetime_seconds;
    session["deviceId"] = device.to_string();
    session["user"] = OrderedJson { { "id", user.to_string() } };
    return json_reply(200, session);
}

// Signs in by name alone, without a password, creating the user when the name is new. Each
// successful call adds a new device, even for the same user and device name, so tests can give one
// user several devices.
Reply DevService::dev_sign_in(std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "sign-in");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto name = fields->string("user");
        auto device_name = fields->optional_string("deviceName");
        auto lifetime = fields->optional_int64("expiresIn");
        // The conditional picks the first field that failed, so error() is read only from a result
        // that holds one.
        if (!name || !device_name || !lifetime)
            return refuse(bad_request(!name ? name.error() : !device_name ? device_name.error() : lifetime.error()));
        int64_t seconds = lifetime->value_or(default_token_lifetime);
        // Both ends are allowed: 0 gives a token that expires at the moment it is issued, and
        // 31,536,000 is the longest lifetime.
        if (seconds < 0 || seconds > 86400 * 365)
            return refuse(problem(400, "bad_request", "expiresIn must be between 0 and one year"));
        auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
        auto user = TRY(ensure_user(*name));
        auto device = new_id();
        auto* insert = TRY(m_db.cached(
            "INSERT INTO devices(id, user_id, name, token_lifetime, created_at) VALUES(?, ?, ?, ?, ?)"));
        // The lifetime is kept on the device because refresh reads it back: after a sign-in with
        // "expiresIn" 60, every refreshed access token lasts 60 seconds too.
        TRY(insert->bind_all(device.to_string(), user.to_string(), device_name->value_or("Test device of " + *name),
            seconds, now_ms()));
        TRY(insert->run());
        auto reply = TRY(issue_session(user, device, seconds));
        // The reply is built before the commit but returned only after it succeeded, so no client
        // receives tokens whose rows were not stored.
        TRY(transaction.commit());
        return reply;
    });
}

// Trades a refresh token for a new pair. Spending the old token and storing the new ones share one
// transaction, so a device is not left with its old token gone and no successor recorded. The
// second use of a token finds no row and gets a 401.
Reply DevService::refresh(std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "refresh");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto token = fields->string("refreshToken");
        if (!token)
            return refuse(bad_request(token.error()));
        auto digest = token_digest(*token);
        auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
        auto* find = TRY(m_db.cached(
            "SELECT r.digest, d.id, d.user_id, d.end_code, u.end_code, d.token_lifetime FROM refresh_tokens r "
            "JOIN devices d ON d.id = r.device_id JOIN users u ON u.id = d.user_id WHERE r.digest = ?"));
        TRY(find->bind_all(digest));
        // The order of the two tests matters: column 0 can be read only once step() has found a
        // row.
        if (!TRY(find->step()) || !constant_time_equal(TRY(find->column_text_view(0)), digest))
            return refuse(problem(401, "unauthorized", "unknown or already used refresh token"));
        auto device = TRY(parse_id(TRY(find->column_text_view(1))));
        auto user = TRY(parse_id(TRY(find->column_text_view(2))));
        auto device_end = TRY(find->column_optional_text(3));
        auto user_end = TRY(find->column_optional_text(4));
        auto lifetime = TRY(find->column_int64(5));
        find->reset();
        // The stored code itself becomes the problem code, so the client learns why its session
        // ended; the user's code wins when both are set. Both checks come before the token is
        // deleted, so an ended device keeps its refresh token, which acknowledge_wipe needs to
        // recognise it.
        if (user_end)
            return refuse(problem(401, *user_end, "the account was suspended"));
        if (device_end)
            return refuse(problem(401, *device_end, "this device's session was ended"));
        // Rotation: the presented token is spent; only the new one refreshes from now on.
        auto* spend = TRY(m_db.cached("DELETE FROM refresh_tokens WHERE digest = ?"));
        TRY(spend->bind_all(digest));
        TRY(spend->run());
        auto reply = TRY(issue_session(user, device, lifetime));
        TRY(transaction.commit());
        return reply;
    });
}

// Records how far a device got with an ordered wipe. The device identifies itself with its refresh
// token, since ending it makes refresh refuse without spending that token. The token is not spent
// here either, so one device can report "acknowledged" and later "done" with it.
Reply DevService::acknowledge_wipe(std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "device wipe");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto token = fields->string("refreshToken");
        auto status = fields->string("status");
        if (!token || !status)
            return refuse(bad_request(!token ? token.error() : status.error()));
        if (*status != "acknowledged" && *status != "done")
            return refuse(problem(400, "bad_request", "status must be \"acknowledged\" or \"done\""));
        auto digest = token_digest(*token);
        auto* find = TRY(m_db.cached(
            "SELECT r.digest, d.id, d.end_code FROM refresh_tokens r JOIN devices d ON d.id = r.device_id WHERE r.digest = ?"));
        TRY(find->bind_all(digest));
        if (!TRY(find->step()) || !constant_time_equal(TRY(find->column_text_view(0)), digest))
            return refuse(problem(401, "unauthorized", "unknown refresh token"));
        auto device = TRY(find->column_text(1));
        auto end_code = TRY(find->column_optional_text(2));
        find->reset();
        // An absent code differs from any text, so a device that was never ended and one that was
        // merely revoked both get the 409.
        if (end_code != "device_wipe")
            return refuse(problem(409, "wipe_not_requested", "no wipe was ordered for this device"));
        auto* update = TRY(m_db.cached("UPDATE devices SET wipe_status = ? WHERE id = ?"));
        TRY(update->bind_all(*status, device));
        // A single UPDATE is atomic in SQLite by itself, so no explicit transaction is opened.
        TRY(update->run());
        return empty_reply(204);
    });
}

Reply DevService::get_me(Caller const& caller)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        // The LEFT JOIN keeps users who have no accounts row; an inner join would turn every user
        // made by dev_sign_in into "no such user". Columns are read by position below, so the
        // SELECT's order must stay in step with them.
        auto* statement = TRY(m_db.cached(
            "SELECT u.name, a.email, a.display_name, a.email_verified, a.locale, a.mfa_email, a.totp_secret IS NOT NULL "
            "FROM users u LEFT JOIN accounts a ON a.user_id = u.id WHERE u.id = ?"));
        TRY(statement->bind_all(caller.user_id.to_string()));
        if (!TRY(statement->step()))
            return refuse(problem(401, "unauthorized", "no such user"));
        auto name = TRY(statement->column_text(0));
        auto email = TRY(statement->column_optional_text(1));
        auto display_name = TRY(statement->column_optional_text(2));
        // A present email stands for "has an accounts row". Without one the test stops before
        // reading a column that is NULL.
        bool verified = email && TRY(statement->column_int64(3)) != 0;
        auto locale = TRY(statement->column_optional_text(4));
        OrderedJson methods = OrderedJson::array();
        // Column 6 is the TOTP test and column 5 the mail flag, so "totp" comes first in the list
        // although its column comes last.
        if (email && TRY(statement->column_int64(6)) != 0)
            methods.push_back("totp");
        if (email && TRY(statement->column_int64(5)) != 0)
            methods.push_back("email");
        statement->reset();
        // An account made by the development sign-in has no address, password or second factor.
        OrderedJson me = OrderedJson::object();
        me["id"] = caller.user_id.to_string();
        me["name"] = name;
        me["deviceId"] = caller.device_id.to_string();
        me["email"] = email ? OrderedJson(*email) : OrderedJson(nullptr);
        // Falls back to the user name, so clients get a text here even for a user without an
        // account, while "email" is then null.
        me["displayName"] = display_name.value_or(name);
        me["avatar"] = nullptr;
        me["emailVerified"] = verified;
        me["locale"] = locale.value_or("ar");
        me["timeZone"] = nullptr;
        me["dateTimePreferences"] = OrderedJson::object();
        me["platformStaff"] = false;
        me["passwordExpiresAt"] = nullptr;
        me["impersonation"] = nullptr;
        // Must stay ahead of the next line: once methods is moved from, its emptiness no longer
        // says whether the user has a second factor.
        me["mfaEnabled"] = !methods.empty();
        me["mfaMethods"] = std::move(methods);
        // Applied last, so a value set through dev_set_flags wins over the one computed above.
        apply_overrides(me, m_user_flags, caller.user_id.to_string());
        return json_reply(200, me);
    });
}

Reply DevService::list_devices(Caller const& caller)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        // Oldest first, with the id settling ties so that the order is stable. The query does not
        // look at end_code, so ended devices are listed as well.
        auto* statement = TRY(m_db.cached("SELECT id, name FROM devices WHERE user_id = ? ORDER BY created_at, id"));
        TRY(statement->bind_all(caller.user_id.to_string()));
        OrderedJson items = OrderedJson::array();
        while (TRY(statement->step())) {
            auto id = TRY(statement->column_text(0));
            OrderedJson device = OrderedJson::object();
            device["id"] = id;
            device["name"] = TRY(statement->column_text(1));
            device["current"] = id == caller.device_id.to_string();
            items.push_back(std::move(device));
        }
        return json_reply(200, OrderedJson { { "items", std::move(items) } });
    });
}

Reply DevService::list_namespaces(Caller const& caller)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        // In SQLite "n.kind = 'team'" is 0 or 1, so personal drives sort ahead of team drives
        // whatever their names: a personal "zoe" comes before a team "Alpha".
        auto* statement = TRY(m_db.cached(
            "SELECT n.id, n.organization_id, n.kind, n.name, m.role FROM members m JOIN namespaces n ON n.id = m.namespace_id "
            "WHERE m.user_id = ? ORDER BY n.kind = 'team', n.name, n.id"));
        TRY(statement->bind_all(caller.user_id.to_string()));
        OrderedJson items = OrderedJson::array();
        while (TRY(statement->step())) {
            OrderedJson item = OrderedJson::object();
            item["id"] = TRY(statement->column_text(0));
            item["organizationId"] = TRY(statement->column_text(1));
            item["kind"] = TRY(statement->column_text(2));
            item["name"] = TRY(statement->column_text(3));
            item["role"] = TRY(statement->column_text(4));
            items.push_back(std::move(item));
        }
        // A bare array, where list_devices wraps its list in "items"; clients depend on the
        // difference.
        return json_reply(200, items);
    });
}

Reply DevService::update_check(std::string_view query)
{
    std::lock_guard lock(m_lock);
    // Recorded before the release is looked at, so checks answered 204 are kept for
    // dev_update_requests too.
    m_update_queries.emplace_back(query);
    if (!m_update_release)
        return empty_reply(204);
    return Reply(200, *m_update_release);
}

// Development control.

Reply DevService::dev_user(std::string_view name)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        // Looks only; unlike ensure_user it never creates the user, so a test can tell that a name
        // is not taken.
        auto* statement = TRY(m_db.cached("SELECT id, personal_namespace, end_code FROM users WHERE name = ?"));
        TRY(statement->bind_all(name));
        if (!TRY(statement->step()))
            return refuse(problem(404, "not_found", "no such user"));
        OrderedJson user = OrderedJson::object();
        user["id"] = TRY(statement->column_text(0));
        user["personalNamespaceId"] = TRY(statement->column_text(1));
        auto end_code = TRY(statement->column_optional_text(2));
        user["endCode"] = end_code ? OrderedJson(*end_code) : OrderedJson(nullptr);
        statement->reset();
        return json_reply(200, user);
    });
}

// Creates a new drive on each successful call, so the same name twice gives two drives, but reuses
// the organization of the given name. Members are users by name, created when missing. Everything
// runs in one transaction: a bad role found halfway through the list returns before the commit, so
// the drive and the members already inserted are not committed.
Outcome<Reply> DevService::team_drive_locked(std::string_view body)
{
    auto json = TRY(parse_body(body));
    auto fields = JsonFields::of(json, "team drive");
    if (!fields)
        return refuse(bad_request(fields.error()));
    auto organization_name = fields->string("organization");
    auto drive_name = fields->string("name");
    if (!organization_name || !drive_name)
        return refuse(bad_request(!organization_name ? organization_name.error() : drive_name.error()));
    if (organization_name->empty() || drive_name->empty())
        return refuse(problem(400, "bad_request", "organization and name must not be empty"));
    // Null when there are no members to add; the drive is then made with nobody in it, and
    // dev_set_member can add people later.
    auto const* members = fields->optional("members");
    if (members && !members->is_object())
        return refuse(problem(400, "bad_request", "members must map user names to roles"));
    auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
    auto* find = TRY(m_db.cached("SELECT id FROM organizations WHERE name = ?"));
    TRY(find->bind_all(*organization_name));
    // Takes the id of the organization found, or a new one. For a found organization the insert
    // below repeats its existing id and name and is ignored.
    Uuid organization = TRY(find->step()) ? TRY(parse_id(TRY(find->column_text_view(0)))) : new_id();
    find->reset();
    auto* insert_organization = TRY(m_db.cached("INSERT OR IGNORE INTO organizations(id, name) VALUES(?, ?)"));
    TRY(insert_organization->bind_all(organization.to_string(), *organization_name));
    TRY(insert_organization->run());
    auto ns = new_id();
    auto* insert_namespace = TRY(m_db.cached(
        "INSERT INTO namespaces(id, organization_id, kind, name) VALUES(?, ?, 'team', ?)"));
    TRY(insert_namespace->bind_all(ns.to_string(), organization.to_string(), *drive_name));
    TRY(insert_namespace->run());
    TRY(create_root(ns));
    if (members) {
        for (auto const& [name, role_value] : members->items()) {
            // is_string() has to come first, as converting any other JSON value to a string would
            // throw.
            if (!role_value.is_string() || !valid_role(role_value.get<std::string>()))
                return refuse(problem(400, "bad_request", "role of " + name + " must be owner, manager, editor, commenter or viewer"));
            auto user = TRY(ensure_user(name));
            // A plain INSERT is enough: the drive is new, so it has no member rows yet, and a JSON
            // object yields each name once.
            auto* member = TRY(m_db.cached("INSERT INTO members(namespace_id, user_id, role) VALUES(?, ?, ?)"));
            TRY(member->bind_all(ns.to_string(), user.to_string(), role_value.get<std::string>()));
            TRY(member->run());
            // The user may already belong to the organization through another of its drives, hence
            // OR IGNORE.
            auto* org_member = TRY(m_db.cached(
                "INSERT OR IGNORE INTO organization_members(organization_id, user_id) VALUES(?, ?)"));
            TRY(org_member->bind_all(organization.to_string(), user.to_string()));
            TRY(org_member->run());
        }
    }
    TRY(transaction.commit());
    OrderedJson reply = OrderedJson::object();
    reply["organizationId"] = organization.to_string();
    reply["namespaceId"] = ns.to_string();
    return json_reply(201, reply);
}

Reply DevService::dev_team_drive(std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&] { return team_drive_locked(body); });
}

// Adds a member, changes its role, or removes it when "role" is null or left out. ensure_user runs
// in each case, so an unknown name becomes a user even on a removal.
Reply DevService::dev_set_member(std::string_view ns_text, std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(namespace_exists(ns_text));
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "member");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto name = fields->string("user");
        auto role = fields->optional_string("role");
        if (!name || !role)
            return refuse(bad_request(!name ? name.error() : role.error()));
        // *role is the optional and **role its text: an empty optional means removal and skips the
        // check.
        if (*role && !valid_role(**role))
            return refuse(problem(400, "bad_request", "role must be owner, manager, editor, commenter, viewer or null"));
        auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
        auto user = TRY(ensure_user(*name));
        if (*role) {
            // A member already there gets the new role in place: setting "viewer" on an editor
            // leaves one row, now with "viewer".
            auto* upsert = TRY(m_db.cached(
                "INSERT INTO members(namespace_id, user_id, role) VALUES(?, ?, ?) "
                "ON CONFLICT(namespace_id, user_id) DO UPDATE SET role = excluded.role"));
            TRY(upsert->bind_all(ns.to_string(), user.to_string(), **role));
            TRY(upsert->run());
            // The SELECT yields a row only for a team drive, so sharing a personal drive does not
            // make anyone a member of the organization behind it. The user id is bound first
            // because its placeholder stands in the SELECT list.
            auto* org_member = TRY(m_db.cached(
                "INSERT OR IGNORE INTO organization_members(organization_id, user_id) "
                "SELECT organization_id, ? FROM namespaces WHERE id = ? AND kind = 'team'"));
            TRY(org_member->bind_all(user.to_string(), ns.to_string()));
            TRY(org_member->run());
        } else {
            // Takes away the drive only; the organization membership stays. Removing someone who
            // is no member deletes nothing and still answers 204.
            auto* remove = TRY(m_db.cached("DELETE FROM members WHERE namespace_id = ? AND user_id = ?"));
            TRY(remove->bind_all(ns.to_string(), user.to_string()));
            TRY(remove->run());
        }
        TRY(transaction.commit());
        return empty_reply(204);
    });
}

Reply DevService::dev_set_quota(std::string_view ns_text, std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(namespace_exists(ns_text));
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "quota");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto bytes = fields->optional_int64("bytes");
        if (!bytes)
            return refuse(bad_request(bytes.error()));
        auto* update = TRY(m_db.cached("UPDATE namespaces SET quota_bytes = ? WHERE id = ?"));
        // A null or missing "bytes" is bound as NULL and so clears the stored quota.
        TRY(update->bind_all(*bytes, ns.to_string()));
        TRY(update->run());
        return empty_reply(204);
    });
}

// Ends a device's session with a code, or lifts the end when the code is null. The refresh tokens
// stay, both so that refresh can report the code and so that the device can go on once it is
// lifted.
Reply DevService::dev_end_device(std::string_view device_text, std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto device = parse_id(device_text);
        if (!device)
            return refuse(problem(404, "not_found", "no such device"));
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "end");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto code = fields->optional_string("code");
        if (!code)
            return refuse(bad_request(code.error()));
        if (*code && !valid_end_code(**code))
            return refuse(problem(400, "bad_request", "code must be device_wipe, device_revoked, account_suspended or null"));
        // Clearing wipe_status starts each order afresh: a "done" left from an earlier wipe would
        // otherwise look like the answer to the new one.
        auto* update = TRY(m_db.cached("UPDATE devices SET end_code = ?, wipe_status = NULL WHERE id = ?"));
        TRY(update->bind_all(*code, device->to_string()));
        TRY(update->run());
        // Tokens accepted before this call must not outlive it.
        m_access.clear();
        // changes() counts the rows of the latest write, so no other database write may come
        // between the UPDATE and this test.
        if (m_db.changes() == 0)
            return refuse(problem(404, "not_found", "no such device"));
        return empty_reply(204);
    });
}

// Ends or, with a null code, revives the whole account. The devices' rows are untouched, so a
// device ended on its own stays ended after the account is revived.
Reply DevService::dev_end_user(std::string_view name, std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "end");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto code = fields->optional_string("code");
        if (!code)
            return refuse(bad_request(code.error()));
        if (*code && !valid_end_code(**code))
            return refuse(problem(400, "bad_request", "code must be device_wipe, device_revoked, account_suspended or null"));
        auto* update = TRY(m_db.cached("UPDATE users SET end_code = ? WHERE name = ?"));
        TRY(update->bind_all(*code, name));
        TRY(update->run());
        // Tokens accepted before this call must not outlive it.
        m_access.clear();
        if (m_db.changes() == 0)
            return refuse(problem(404, "not_found", "no such user"));
        return empty_reply(204);
    });
}

Reply DevService::dev_expire_tokens(std::string_view device_text)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto device = parse_id(device_text);
        if (!device)
            return refuse(problem(404, "not_found", "no such device"));
        // An expiry of 0 makes the device's access tokens long expired while its refresh tokens
        // keep working, so a test can drive a client through its refresh path. A well-formed id
        // that matches no device still gets 204.
        auto* update = TRY(m_db.cached("UPDATE access_tokens SET expires_at = 0 WHERE device_id = ?"));
        TRY(update->bind_all(device->to_string()));
        TRY(update->run());
        // Tokens accepted before this call must not outlive it.
        m_access.clear();
        return empty_reply(204);
    });
}

Reply DevService::dev_device(std::string_view device_text)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto device = parse_id(device_text);
        if (!device)
            return refuse(problem(404, "not_found", "no such device"));
        auto* statement = TRY(m_db.cached("SELECT user_id, name, end_code, wipe_status FROM devices WHERE id = ?"));
        TRY(statement->bind_all(device->to_string()));
        if (!TRY(statement->step()))
            return refuse(problem(404, "not_found", "no such device"));
        OrderedJson reply = OrderedJson::object();
        reply["id"] = device->to_string();
        reply["userId"] = TRY(statement->column_text(0));
        reply["name"] = TRY(statement->column_text(1));
        auto end_code = TRY(statement->column_optional_text(2));
        // Stays null until acknowledge_wipe records a status, so a test can watch a wipe progress
        // here.
        auto wipe_status = TRY(statement->column_optional_text(3));
        statement->reset();
        reply["endCode"] = end_code ? OrderedJson(*end_code) : OrderedJson(nullptr);
        reply["wipeStatus"] = wipe_status ? OrderedJson(*wipe_status) : OrderedJson(nullptr);
        return json_reply(200, reply);
    });
}

// Sets the release that update_check hands out, or withdraws it when there is no body at all. A
// body that is present but not a JSON object is refused and leaves the earlier release in place.
Reply DevService::dev_set_update(std::optional<std::string_view> body)
{
    std::lock_guard lock(m_lock);
    if (!body) {
        m_update_release.reset();
        return empty_reply(204);
    }
    auto json = parse_json(*body);
    if (!json || !json->is_object())
        return problem(400, "bad_request", "the release must be a JSON object");
    // The text is kept as received rather than written out again from the parsed JSON, so
    // update_check sends exactly the bytes the test supplied.
    m_update_release = std::string(*body);
    return empty_reply(204);
}

}
