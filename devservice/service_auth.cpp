// Accounts with a password and second factors: sign-in, the second step, re-authentication,
// sign-out, and the development control that makes such accounts.

#include <algorithm>

#include "core/util/time.h"
#include "devservice/passwords.h"
#include "devservice/readers.h"
#include "devservice/service.h"
#include "devservice/service_util.h"
#include "devservice/tokens.h"

namespace drive::dev {

namespace {

// Checked before any hashing, so the costly password check never runs on an input of unbounded
// length.
constexpr size_t max_password_bytes = 1024;
constexpr int64_t session_lifetime = 3600;
// Dividing the time in milliseconds by this gives the step number: 90000 ms is step 3, and so is
// every moment up to 119999 ms.
constexpr int64_t totp_step_ms = 30000;

// Trims white space and lowers ASCII letters only; other bytes pass unchanged. Accounts are stored
// under this form, so sign-in, the attempt guard and the outbox filter must all use it to find the
// same address.
std::string normalised_email(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    std::string email(text);
    for (auto& c : email)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return email;
}

// One "@" between a non-empty local part and domain, no white space, controls or "/", at most
// 100 bytes (the address also names the account's user in control paths).
bool valid_email(std::string_view email)
{
    auto at = email.find('@');
    if (email.size() < 3 || email.size() > 100 || at == std::string_view::npos || at == 0 || at + 1 == email.size()
        || email.find('@', at + 1) != std::string_view::npos)
        return false;
    // The cast matters where char is signed: without it the bytes of non-ASCII letters would be
    // negative, count as controls and be refused.
    return std::none_of(email.begin(), email.end(), [](char c) { return (unsigned char)c <= 0x20 || c == 0x7f || c == '/'; });
}

// At most `limit` characters of UTF-8 text, never cutting one in two.
std::string cut_text(std::string_view text, size_t limit)
{
    // Only bytes that start a character are counted; continuation bytes have the form 10xxxxxx.
    // With limit 2, "aéb" counts a at 0 and é at 1, passes over the byte at 2, and cuts at 3,
    // giving "aé".
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((uint8_t(text[i]) & 0xc0) != 0x80 && characters++ == limit)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

Reply account_locked(int64_t wait_ms)
{
    // Rounded up to whole seconds, so that a client which waits as told does not come back too
    // early: 1 ms becomes 1 s and 1500 ms becomes 2 s.
    return wait_problem(429, "account_locked", "too many wrong attempts; sign-in is paused", (wait_ms + 999) / 1000);
}

Reply challenge_invalid() { return problem(400, "mfa_challenge_invalid", "the sign-in challenge is unknown, used up or expired"); }

// The device is optional in the request, so its absence yields the default record. A "device" that
// is present but malformed is refused, while texts that are too long are cut instead.
Outcome<DeviceRecord> read_device(BodyFields const& fields)
{
    DeviceRecord device { "Web browser", "web", std::nullopt };
    auto const* value = fields.optional("device");
    if (!value)
        return device;
    auto record = JsonFields::of(*value, "device");
    if (!record)
        return refuse(bad_request(record.error()));
    auto name = TRY(field(record->optional_string("name")));
    auto platform = TRY(field(record->optional_string("platform")));
    device.app_version = TRY(field(record->optional_string("appVersion")));
    if (name && !name->empty())
        device.name = cut_text(*name, 120);
    if (platform)
        device.platform = cut_text(*platform, 20);
    return device;
}

bool has_method(std::vector<std::string> const& methods, std::string_view method)
{
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

OrderedJson methods_json(std::vector<std::string> const& methods)
{
    OrderedJson list = OrderedJson::array();
    for (auto const& method : methods)
        list.push_back(method);
    return list;
}

}

// The caller holds m_lock. An empty optional means that no account has this address; an error
// means that the database failed.
Result<std::optional<DevService::Account>> DevService::account_by_email_locked(std::string_view email)
{
    auto* statement = TRY(m_db.cached(
        "SELECT a.user_id, a.email, a.password_hash, a.mfa_email, a.totp_secret, a.last_totp_step, u.end_code "
        "FROM accounts a JOIN users u ON u.id = a.user_id WHERE a.email = ?"));
    TRY(statement->bind_all(email));
    if (!TRY(statement->step()))
        return std::optional<Account>();
    Account account;
    // The text view belongs to the statement's current row, so the id is parsed from it at once,
    // before the statement moves on or is reset.
    account.user = TRY(parse_id(TRY(statement->column_text_view(0))));
    account.email = TRY(statement->column_text(1));
    account.password_hash = TRY(statement->column_text(2));
    // The authenticator first: a client offers the first method first.
    account.totp_secret = TRY(statement->column_optional_text(4));
    if (account.totp_secret)
        account.methods.push_back("totp");
    if (TRY(statement->column_int64(3)) != 0)
        account.methods.push_back("email");
    account.last_totp_step = TRY(statement->column_int64(5));
    account.end_code = TRY(statement->column_optional_text(6));
    statement->reset();
    return std::optional<Account>(std::move(account));
}

// Looks up the address and hands over to account_by_email_locked, so that the record and the order
// of its methods are put together in one place. The caller holds m_lock.
Result<std::optional<DevService::Account>> DevService::account_of_locked(Uuid const& user)
{
    auto* statement = TRY(m_db.cached("SELECT email FROM accounts WHERE user_id = ?"));
    TRY(statement->bind_all(user.to_string()));
    if (!TRY(statement->step()))
        return std::optional<Account>();
    auto email = TRY(statement->column_text(0));
    statement->reset();
    return account_by_email_locked(email);
}

// The caller holds m_lock. False means a wrong, used or unavailable code, and counting the failure
// is left to the caller. The challenge token picks the kind of mailed code: with it, a code sent
// for that sign-in; without it, one sent to the signed-in user.
Result<bool> DevService::code_matches_locked(Account const& account, std::string_view method, std::string_view code,
    std::optional<std::string_view> challenge_token)
{
    auto now = now_ms();
    if (code.empty() || code.size() > 64)
        return false;
    if (method == "email" && has_method(account.methods, "email"))
        return challenge_token ? m_codes.take_challenge_code(*challenge_token, code, now) : m_codes.take_user_code(account.user, code, now);
    if (method != "totp" || !account.totp_secret)
        return false;
    auto secret = base32_decode(*account.totp_secret);
    if (!secret)
        return false;
    // One step either side allows for clocks apart; a step, once used, never signs in again.
    int64_t const step = now / totp_step_ms;
    // With the clock at 3000000 ms the step is 100, so codes for steps 99, 100 and 101 are tried.
    for (int64_t candidate = step - 1; candidate <= step + 1; ++candidate) {
        if (!constant_time_equal(totp_code(*secret, candidate), code))
            continue;
        // Steps only move forward: once step 100 has been used, a code for 99 is refused as well,
        // even though it lies within the window.
        if (candidate <= account.last_totp_step)
            return false;
        // The account may have been read before the lock was last released, as in reauthenticate,
        // so the comparison is repeated in the UPDATE. If another request has used this step
        // meanwhile, no row changes and the code counts as used.
        auto* update = TRY(m_db.cached("UPDATE accounts SET last_totp_step = ? WHERE user_id = ? AND last_totp_step < ?"));
        TRY(update->bind_all(candidate, account.user.to_string(), candidate));
        TRY(update->run());
        return m_db.changes() == 1;
    }
    return false;
}

// Last step of both ways to sign in; the caller holds m_lock and has checked every factor already.
Outcome<Reply> DevService::open_device_locked(Uuid const& user, DeviceRecord const& device_record)
{
    // The device row and the session issued for it are committed together, so a failure while
    // issuing leaves no device without tokens.
    auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
    auto device = new_id();
    auto* insert = TRY(m_db.cached("INSERT INTO devices(id, user_id, name, token_lifetime, created_at) VALUES(?, ?, ?, ?, ?)"));
    TRY(insert->bind_all(device.to_string(), user.to_string(), device_record.name, session_lifetime, now_ms()));
    TRY(insert->run());
    auto reply = TRY(issue_session(user, device, session_lifetime));
    TRY(transaction.commit());
    return reply;
}

Reply DevService::auth_features()
{
    OrderedJson features = OrderedJson::object();
    features["signup"] = "closed";
    features["passkeys"] = false;
    return json_reply(200, features);
}

// Works in stages: the attempt guard, the password, suspension, then either a challenge for the
// second factor or a session at once. The lock is held only around database work.
Reply DevService::login(std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto fields = TRY(BodyFields::read(body, "sign-in"));
        auto email = normalised_email(TRY(fields.string("email")));
        auto password = TRY(fields.string("password"));
        auto device = TRY(read_device(fields));
        if (password.size() > max_password_bytes)
            return refuse(fields.refusal("password", "is longer than 1024 bytes"));
        // The guard is keyed by the address as given, whether or not an account exists, so an
        // unknown address is paused in the same way as a real one.
        if (auto wait = m_attempts.locked_for(email, now_ms()))
            return refuse(account_locked(*wait));
        std::optional<Account> account;
        {
            std::lock_guard lock(m_lock);
            account = TRY(account_by_email_locked(email));
        }
        // Checked without the lock: the hash takes its time and memory on purpose.
        if (!password_matches(account ? account->password_hash : std::nullopt, password)) {
            // Returns a wait when this very failure starts a pause, so the client learns of it now
            // and not on its next try. An unknown address and a wrong password share the same 401,
            // which does not reveal whether the account exists.
            if (auto wait = m_attempts.record_failure(email, now_ms()))
                return refuse(account_locked(*wait));
            return refuse(problem(401, "invalid_credentials", "the e-mail address or the password is wrong"));
        }
        // Reached only with the right password, so someone who merely guesses addresses does not
        // learn that an account is suspended. The dereference relies on password_matches being
        // false when there is no hash to compare with.
        if (account->end_code)
            return refuse(problem(403, *account->end_code, "the account was suspended"));
        if (!account->methods.empty()) {
            // The attempt guard is cleared only once the second factor is right too, so that a
            // known password does not buy endless guesses at codes.
            Challenge challenge { account->user, email, account->email, device, account->methods,
                now_ms() + CodeBook::challenge_lifetime_ms };
            // The challenge carries the device description and the guard key, so
            // verify_second_factor can finish the sign-in without asking for the address or the
            // password again.
            auto token = TRY(m_codes.open_challenge(std::move(challenge)));
            OrderedJson refusal = OrderedJson::object();
            refusal["code"] = "mfa_required";
            refusal["detail"] = "a second factor is required";
            refusal["challengeToken"] = token;
            refusal["methods"] = methods_json(account->methods);
            refusal["expiresIn"] = CodeBook::challenge_lifetime_ms / 1000;
            return refuse(problem_body(403, std::move(refusal)));
        }
        // Only an account without a second factor gets here, so the password alone completes the
        // sign-in and may clear the guard.
        m_attempts.record_success(email);
        std::lock_guard lock(m_lock);
        return open_device_locked(account->user, device);
    });
}

// Second half of login: the challenge token stands for the password step already passed. A right
// code closes the challenge and opens the session for the device named in the first step.
Reply DevService::verify_second_factor(std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto fields = TRY(BodyFields::read(body, "second factor"));
        auto token = TRY(fields.string("challengeToken"));
        auto method = TRY(fields.string("method"));
        // Answered before the code is asked for, because a passkey request need not carry one and
        // would otherwise be refused for the missing field.
        if (fields.optional("passkey") || method == "passkey")
            return refuse(problem(400, "passkeys_unavailable", "this service has no passkeys"));
        auto code = TRY(fields.string("code"));
        auto challenge = m_codes.challenge(token, now_ms());
        if (!challenge)
            return refuse(challenge_invalid());
        // The key is the address used at login, so wrong passwords and wrong codes add to one
        // count, and a pause begun by either stops both.
        if (auto wait = m_attempts.locked_for(challenge->account_key, now_ms()))
            return refuse(account_locked(*wait));
        if (!has_method(challenge->methods, method))
            return refuse(problem(400, "mfa_method_unavailable", "this account has no second factor \"" + method + "\""));
        std::lock_guard lock(m_lock);
        // Loaded afresh, since the account may have changed after the password step. The last used
        // authenticator step in particular must be current, and an account that is gone makes the
        // challenge invalid.
        auto account = TRY(account_of_locked(challenge->user));
        if (!account)
            return refuse(challenge_invalid());
        if (!TRY(code_matches_locked(*account, method, code, token))) {
            // A wrong code is counted twice: against this challenge and, just below, against the
            // account. The second count carries over to new challenges, so starting again does not
            // reset it.
            m_codes.count_wrong_code(token);
            if (auto wait = m_attempts.record_failure(challenge->account_key, now_ms())) {
                // Once the account is paused the challenge is dropped too, so after the wait the
                // user starts again from the password.
                m_codes.close_challenge(token);
                return refuse(account_locked(*wait));
            }
            return refuse(problem(400, "code_invalid", "the code is wrong, used or expired"));
        }
        // Closed before the session is opened, so if opening fails the same token cannot be tried
        // again; the user signs in anew.
        m_codes.close_challenge(token);
        m_attempts.record_success(challenge->account_key);
        return open_device_locked(challenge->user, challenge->device);
    });
}

// Sends a code for a sign-in in progress. Nobody is signed in yet, so the challenge token both
// permits the request and tells where to send the code.
Reply DevService::mail_challenge_code(std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto fields = TRY(BodyFields::read(body, "code request"));
        auto token = TRY(fields.string("challengeToken"));
        auto challenge = m_codes.challenge(token, now_ms());
        if (!challenge)
            return refuse(challenge_invalid());
        if (!has_method(challenge->methods, "email"))
            return refuse(problem(400, "mfa_method_unavailable", "this account has no codes by e-mail"));
        // On failure the error is a number: above zero it is the wait in milliseconds before
        // another code may be sent, otherwise the challenge is no longer valid. A wait of 30001 ms
        // is reported as 31 s.
        auto code = m_codes.mail_challenge_code(token, now_ms());
        if (!code)
            return refuse(code.error() > 0 ? wait_problem(429, "resend_cooldown", "a code was sent a moment ago", (code.error() + 999) / 1000)
                                           : challenge_invalid());
        m_outbox.add({ challenge->email, "mfa_code", *code, std::nullopt, now_ms() });
        return empty_reply(204);
    });
}

// Signs out the calling device only; the user's other devices keep their rows and tokens.
Reply DevService::logout(Caller const& caller)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        // The three deletions take effect together. Tokens go before the device row, so at no
        // point do they name a device that is gone.
        auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
        for (auto const* sql : { "DELETE FROM refresh_tokens WHERE device_id = ?", "DELETE FROM access_tokens WHERE device_id = ?",
                 "DELETE FROM devices WHERE id = ?" }) {
            auto* statement = TRY(m_db.cached(sql));
            TRY(statement->bind_all(caller.device_id.to_string()));
            TRY(statement->run());
        }
        TRY(transaction.commit());
        // The signed-out token must not outlive this call.
        m_access.clear();
        // The re-authentication mark is kept per device and goes with it. Both changes in memory
        // follow the commit, so a failed deletion leaves them as they were.
        m_reauthenticated.erase(caller.device_id);
        return empty_reply(204);
    });
}

// Asks a signed-in user to prove the password, and the second factor if there is one, then notes
// the time for this device. No new session is issued.
Reply DevService::reauthenticate(Caller const& caller, std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto fields = TRY(BodyFields::read(body, "re-authentication"));
        if (fields.optional("passkey"))
            return refuse(problem(400, "passkeys_unavailable", "this service has no passkeys"));
        auto password = TRY(fields.string("currentPassword"));
        auto method = TRY(fields.optional_string("mfaMethod"));
        auto code = TRY(fields.optional_string("mfaCode"));
        if (password.size() > max_password_bytes)
            return refuse(fields.refusal("currentPassword", "is longer than 1024 bytes"));
        // Declared outside the block so that the copy outlives the lock, which is released while
        // the password is hashed.
        std::optional<Account> account;
        {
            std::lock_guard lock(m_lock);
            account = TRY(account_of_locked(caller.user_id));
        }
        // An account without a password still pays for a check, and a stolen token buys no more
        // guesses than the sign-in form: both count on the same guard.
        std::string key = account ? account->email : "user:" + caller.user_id.to_string();
        if (auto wait = m_attempts.locked_for(key, now_ms()))
            return refuse(account_locked(*wait));
        if (!password_matches(account ? account->password_hash : std::nullopt, password)) {
            if (auto wait = m_attempts.record_failure(key, now_ms()))
                return refuse(account_locked(*wait));
            return refuse(problem(403, "current_password_invalid", "the password is wrong"));
        }
        // Taken again only after the hashing. From here the copy read earlier is used, and
        // code_matches_locked guards against a step used in between.
        std::lock_guard lock(m_lock);
        if (!account->methods.empty()) {
            // A missing code is not counted as a failure, so a client can send the password first
            // and learn from the reply that a code is needed.
            if (!method || !code || code->empty())
                return refuse(problem(400, "mfa_code_required", "a second-factor code is required"));
            if (!has_method(account->methods, *method))
                return refuse(problem(400, "mfa_method_unavailable", "this account has no second factor \"" + *method + "\""));
            // Without a challenge token, an e-mail code is looked up among those sent by
            // mail_user_code, not those sent during a sign-in.
            if (!TRY(code_matches_locked(*account, *method, *code, std::nullopt))) {
                if (auto wait = m_attempts.record_failure(key, now_ms()))
                    return refuse(account_locked(*wait));
                return refuse(problem(400, "code_invalid", "the code is wrong, used or expired"));
            }
        }
        // Cleared only once every required factor is right, for the same reason as at sign-in: a
        // known password must not reset the count of wrong codes.
        m_attempts.record_success(key);
        m_reauthenticated[caller.device_id] = now_ms();
        return empty_reply(204);
    });
}

// The counterpart of mail_challenge_code for a user who is signed in: the code is tied to the user
// instead of a challenge, and reauthenticate takes it.
Reply DevService::mail_user_code(Caller const& caller)
{
    return answer([&]() -> Outcome<Reply> {
        std::optional<Account> account;
        {
            std::lock_guard lock(m_lock);
            account = TRY(account_of_locked(caller.user_id));
        }
        if (!account || !has_method(account->methods, "email"))
            return refuse(problem(400, "mfa_method_unavailable", "this account has no codes by e-mail"));
        auto code = m_codes.mail_user_code(caller.user_id, now_ms());
        // With no challenge to expire, a failure here is reported only as a wait, so the number
        // needs no test of its sign.
        if (!code)
            return refuse(wait_problem(429, "resend_cooldown", "a code was sent a moment ago", (code.error() + 999) / 1000));
        m_outbox.add({ account->email, "mfa_code", *code, std::nullopt, now_ms() });
        return empty_reply(204);
    });
}

// Development control.

Reply DevService::dev_create_user(std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto fields = TRY(BodyFields::read(body, "user"));
        auto email = normalised_email(TRY(fields.string("email")));
        auto password = TRY(fields.string("password"));
        // Defaults build on one another: with only an address given, the user name is the
        // normalised address and the display name is the same again.
        auto name = TRY(fields.optional_string("name")).value_or(email);
        auto display_name = TRY(fields.optional_string("displayName")).value_or(name);
        auto verified = TRY(fields.optional_boolean("emailVerified")).value_or(true);
        auto locale = TRY(fields.optional_string("locale")).value_or("ar");
        if (!valid_email(email))
            return refuse(fields.refusal("email", "must be an e-mail address of at most 100 bytes"));
        if (password.empty() || password.size() > max_password_bytes)
            return refuse(fields.refusal("password", "must be 1 to 1024 bytes"));
        // Cutting is used as a length test: the text comes back unchanged only if it has at most
        // 120 characters. Characters are counted, not bytes, so 120 Arabic letters pass although
        // they take 240 bytes.
        if (display_name.empty() || cut_text(display_name, 120) != display_name)
            return refuse(fields.refusal("displayName", "must be 1 to 120 characters"));
        if (locale != "ar" && locale != "en")
            return refuse(fields.refusal("locale", "must be \"ar\" or \"en\""));
        bool mail_codes = false;
        bool authenticator = false;
        if (auto const* mfa = fields.optional("mfa")) {
            if (!mfa->is_array())
                return refuse(fields.refusal("mfa", "must list \"email\" and/or \"totp\""));
            // The flags also catch repeats: a second "email" fails the first test, does not match
            // "totp", and falls through to the refusal, as does any unknown or non-text entry.
            for (auto const& method : *mfa) {
                if (method == "email" && !mail_codes)
                    mail_codes = true;
                else if (method == "totp" && !authenticator)
                    authenticator = true;
                else
                    return refuse(fields.refusal("mfa", "must list \"email\" and/or \"totp\", each once"));
            }
        }
        // The hash is costly, so it is made before the lock is taken, even though the address may
        // still turn out to be in use.
        auto hash = TRY(hash_password(password));
        std::optional<std::string> secret;
        if (authenticator)
            secret = base32_encode(TRY(new_totp_secret()));

        std::lock_guard lock(m_lock);
        auto transaction = TRY(sql::Transaction::begin(m_db, sql::TransactionKind::Immediate));
        // Checked inside the immediate transaction, so no other writer can add the same address
        // between this look and the insert.
        if (TRY(account_by_email_locked(email)))
            return refuse(problem(409, "email_taken", "an account with this e-mail address exists"));
        // The user may exist already, for instance without an account, and is then given one. A
        // name that has an account is refused just below, before anything is committed.
        auto user = TRY(ensure_user(name));
        if (TRY(account_of_locked(user)))
            return refuse(problem(409, "already_exists", "the user " + name + " has an account already"));
        auto* insert = TRY(m_db.cached(
            "INSERT INTO accounts(user_id, email, password_hash, display_name, email_verified, locale, mfa_email, totp_secret) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
        TRY(insert->bind_all(user.to_string(), email, hash, display_name, int64_t(verified), locale, int64_t(mail_codes), secret));
        TRY(insert->run());
        auto* personal = TRY(m_db.cached("SELECT personal_namespace FROM users WHERE id = ?"));
        TRY(personal->bind_all(user.to_string()));
        TRY(personal->step());
        auto personal_namespace = TRY(personal->column_text(0));
        personal->reset();
        TRY(transaction.commit());
        OrderedJson created = OrderedJson::object();
        created["id"] = user.to_string();
        created["name"] = name;
        created["email"] = email;
        created["personalNamespaceId"] = personal_namespace;
        // The secret is handed out here so that a test can compute codes itself; it is null for an
        // account without an authenticator.
        created["totpSecret"] = secret ? OrderedJson(*secret) : OrderedJson(nullptr);
        return json_reply(201, created);
    });
}

// Gives the code for the current step without marking it as used. Asking again within the same 30
// seconds returns the same code, which a sign-in that has already used it will refuse.
Reply DevService::dev_totp_code(std::string_view name)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto* statement = TRY(m_db.cached(
            "SELECT a.totp_secret FROM accounts a JOIN users u ON u.id = a.user_id WHERE u.name = ? AND a.totp_secret IS NOT NULL"));
        TRY(statement->bind_all(name));
        if (!TRY(statement->step()))
            return refuse(problem(404, "not_found", "no such user with an authenticator"));
        auto secret = base32_decode(TRY(statement->column_text(0)));
        statement->reset();
        if (!secret)
            return refuse(problem(500, "internal_server_error", "the stored secret is not base32"));
        return json_reply(200, OrderedJson { { "code", totp_code(*secret, now_ms() / totp_step_ms) } });
    });
}

Reply DevService::dev_outbox(std::optional<std::string> const& to)
{
    // The address goes through the same normalisation as stored accounts, so a filter typed with
    // capitals or spaces around it still finds the messages.
    return json_reply(200, m_outbox.list(to ? std::optional<std::string>(normalised_email(*to)) : std::nullopt));
}

}
