/*
 * Drives the development service over HTTP and checks password sign-in, lockout, second factors,
 * re-authentication, sign-out and what reaches the disk. The usual path is to create an account,
 * log in, and get either a session or a challenge token, which a code from the outbox or the
 * authenticator secret then turns into a session. Tests reuse the same address and expect 201, so
 * they rely on a service without accounts from another test. The order of requests within a test
 * matters, because codes, challenges and failure counts carry over from one step to the next. The
 * TOTP vectors at the end call the code functions directly.
 */
#include <fstream>

#include "core/util/time.h"
#include "devservice/passwords.h"
#include "devservice/test_support.h"
#include "devservice/tokens.h"

namespace drive::dev::test {
namespace {

class AuthTest : public ServiceTest {
protected:
    // The arguments are pasted into the JSON unescaped, so they must hold no quotes or
    // backslashes. `mfa` is itself JSON text, such as ["totp"], and goes in without quotes around
    // it.
    Answer create(std::string const& email, std::string const& password, std::string const& mfa = "[]")
    {
        return send("POST", "/v1/dev/users", "",
            R"({"email":")" + email + R"(","password":")" + password + R"(","displayName":"Rana","mfa":)" + mfa + "}");
    }
    // For an account without a second factor the answer is a session with status 200; with one it
    // is a 403 refusal that carries the challenge token for verify().
    Answer login(std::string const& email, std::string const& password)
    {
        return send("POST", "/v1/auth/login", "",
            R"({"email":")" + email + R"(","password":")" + password
                + R"(","device":{"name":"Tarvik Rezor Uvurude","platform":"linux","appVersion":"0.1.0"}})");
    }
    // `challenge` comes from a login() refused with mfa_required, and `method` must be one the
    // account was created with.
    Answer verify(std::string const& challenge, std::string const& method, std::string const& code)
    {
        return send("POST", "/v1/auth/mfa/verify", "",
            R"({"challengeToken":")" + challenge + R"(","method":")" + method + R"(","code":")" + code + R"("})");
    }
    // The codes mailed to `email` so far, oldest first.
    std::vector<std::string> mailed(std::string const& email)
    {
        std::vector<std::string> codes;
        // The address goes into the query string unencoded, so one holding & would cut the
        // parameter short.
        auto outbox = send("GET", "/v1/dev/outbox?to=" + email).json();
        for (auto const& item : outbox["items"])
            codes.push_back(item["code"].get<std::string>());
        return codes;
    }
    // A step lasts 30 seconds, so an offset of 1 gives the code that falls due next. The decoded
    // secret is dereferenced unchecked: `secret` must be valid base32.
    std::string totp_now(std::string const& secret, int64_t offset_steps = 0)
    {
        return totp_code(*base32_decode(secret), now_ms() / 30000 + offset_steps);
    }
};

// Decodes the part between the token's first two dots as base64url JSON. A token with fewer dots,
// or a part that does not parse, gives a null value, which the caller's is_object() check turns
// into a failure.
Json claims_of(std::string const& token)
{
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return Json();
    std::string part = token.substr(first + 1, second - first - 1);
    // Base64url differs from the plain alphabet in two characters and may drop the padding; both
    // are put back before decoding.
    for (auto& c : part)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (part.size() % 4)
        part += '=';
    // Decoded here independently of the service's encoder.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : part) {
        if (c == '=')
            break;
        // Each character adds six bits, and a byte is taken off the top once eight are waiting.
        // For "ey" the values 30 and 50 make 1970, and shifting that right by 4 gives 123, the
        // opening brace; four bits stay for the next byte. Bits already used drift out of the top
        // of `buffer` and are masked off.
        buffer = (buffer << 6) | uint32_t(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bytes += char((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    auto json = parse_json(bytes);
    return json ? *json : Json();
}

TEST_F(AuthTest, APasswordSignsInAndTheSessionWorks)
{
    ASSERT_EQ(create("Rana@Example.com", "correct horse").status, 201);
    // Case and surrounding spaces differ from the address given at creation, so signing in shows
    // that both forms lead to one account. The record below must show it in lower case.
    auto signed_in = login("  rana@example.COM ", "correct horse");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    auto session = signed_in.json();
    auto token = session["accessToken"].get<std::string>();
    EXPECT_TRUE(token.starts_with("at_"));

    // The token carries its expiry and user for the web client, yet is accepted only as a whole.
    auto claims = claims_of(token);
    ASSERT_TRUE(claims.is_object()) << token;
    EXPECT_EQ(claims["sub"], session["user"]["id"]);
    auto exp = claims["exp"].get<int64_t>();
    // `exp` is an absolute time in seconds while expiresIn is a span counted from sign-in; the
    // tolerance of five seconds covers the time between the answer and this check.
    EXPECT_NEAR(double(exp), double(now_ms() / 1000 + session["expiresIn"].get<int64_t>()), 5.0);
    auto forged = token;
    // Picks a replacement that differs from the last character whatever that was. The claims stay
    // readable, so the 401 shows that they alone do not get a token accepted.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(send("GET", "/v1/me", forged).status, 401);

    auto me = send("GET", "/v1/me", token);
    ASSERT_EQ(me.status, 200);
    auto record = me.json();
    EXPECT_EQ(record["email"], "rana@example.com");
    EXPECT_EQ(record["displayName"], "Rana");
    EXPECT_EQ(record["emailVerified"], true);
    EXPECT_EQ(record["mfaEnabled"], false);
    EXPECT_EQ(record["mfaMethods"], Json::array());
    EXPECT_EQ(record["platformStaff"], false);
    for (auto const* key : { "avatar", "passwordExpiresAt", "impersonation", "timeZone" })
        EXPECT_TRUE(record[key].is_null()) << key;
    EXPECT_TRUE(record["dateTimePreferences"].is_object());

    // The device is named as the client said, and the refresh token works like a development one.
    auto devices = send("GET", "/v1/me/devices", token).json()["items"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["name"], "Tarvik Rezor Uvurude");
    auto refreshed = send("POST", "/v1/auth/refresh", "", R"({"refreshToken":")" + session["refreshToken"].get<std::string>() + R"("})");
    EXPECT_EQ(refreshed.status, 200);
}

TEST_F(AuthTest, WrongCredentialsAreOneAnswerWhateverIsWrong)
{
    ASSERT_EQ(create("rana@example.com", "correct horse").status, 201);
    // A development sign-in makes a user that has no password, needed for the last case below.
    ASSERT_EQ(send("POST", "/v1/dev/sign-in", "", R"({"user":"nopassword"})").status, 200);
    struct Case {
        char const* email;
        char const* password;
    };
    // A wrong password, an empty one, an unknown address and an account without a password must
    // look alike, or the answer would tell which accounts exist. No key collects more than two
    // failures here, short of the five that would turn 401 into a lock.
    for (auto const& [email, password] : { Case { "rana@example.com", "Correct horse" }, Case { "rana@example.com", "" },
             Case { "nobody@example.com", "correct horse" }, Case { "nopassword", "" } }) {
        SCOPED_TRACE(std::string(email) + " / " + password);
        auto answer = login(email, password);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.code(), "invalid_credentials");
    }
    struct Malformed {
        char const* what;
        std::string body;
        int status;
    };
    // The two oversized bodies meet different limits: 2000 characters fit in a request but exceed
    // the password's 1024 bytes, giving 400, while 1100000 exceed the 1048576 bytes of 1 MiB,
    // giving 413.
    for (auto const& [what, body, status] : {
             Malformed { "not JSON", "{\"email\":", 400 },
             Malformed { "no password", R"({"email":"rana@example.com"})", 400 },
             Malformed { "a number for the e-mail", R"({"email":5,"password":"x"})", 400 },
             Malformed { "a device that is not a record", R"({"email":"a@b.c","password":"x","device":"laptop"})", 400 },
             Malformed { "a repeated key", R"({"email":"a@b.c","email":"rana@example.com","password":"x"})", 400 },
             Malformed { "a password past 1024 bytes", R"({"email":"a@b.c","password":")" + std::string(2000, 'p') + "\"}", 400 },
             Malformed { "a body past 1 MiB", R"({"email":"a@b.c","password":")" + std::string(1100000, 'p') + "\"}", 413 },
         }) {
        SCOPED_TRACE(what);
        auto answer = send("POST", "/v1/auth/login", "", body);
        EXPECT_EQ(answer.status, status) << answer.body;
        EXPECT_FALSE(answer.code().empty());
    }
}

TEST_F(AuthTest, GuessingLocksTheAccountWithAWait)
{
    ASSERT_EQ(create("rana@example.com", "correct horse").status, 201);
    // Guesses one to four get the ordinary refusal; the fifth is itself answered with the lock.
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(login("rana@example.com", "guess " + std::to_string(i)).status, 401) << i;
    auto locked = login("rana@example.com", "guess 5");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.code(), "account_locked");
    // The wait is in seconds: the guard's lock of 300000 ms makes 300 the largest possible value,
    // and a lock just set must leave more than zero.
    auto wait = locked.json()["retryAfter"].get<int64_t>();
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 300);
    // While locked, the right password is refused too, and an unknown address locks the same way.
    EXPECT_EQ(login("rana@example.com", "correct horse").code(), "account_locked");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(login("ghost@example.com", "guess").status, 401);
    EXPECT_EQ(login("ghost@example.com", "guess").code(), "account_locked");
    // Other accounts are not held up.
    ASSERT_EQ(create("omar@example.com", "another one").status, 201);
    EXPECT_EQ(login("omar@example.com", "another one").status, 200);

    // A plain client is used because this check needs a response header. Header and body are
    // compared within one response, since the remaining wait shrinks between requests.
    httplib::Client client("127.0.0.1", port());
    auto raw = client.Post("/v1/auth/login", R"({"email":"rana@example.com","password":"correct horse"})", "application/json");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 429);
    auto body = parse_json(raw->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(raw->get_header_value("Retry-After"), std::to_string((*body)["retryAfter"].get<int64_t>()));
}

TEST_F(AuthTest, ASecondFactorByAuthenticatorSignsInOncePerCode)
{
    auto created = create("rana@example.com", "correct horse", R"(["totp"])");
    ASSERT_EQ(created.status, 201);
    auto secret = created.text("totpSecret");
    ASSERT_FALSE(secret.empty());

    auto first = login("rana@example.com", "correct horse");
    EXPECT_EQ(first.status, 403);
    EXPECT_EQ(first.code(), "mfa_required");
    EXPECT_EQ(first.json()["methods"], Json::array({ "totp" }));
    EXPECT_EQ(first.json()["expiresIn"], 300);
    auto challenge = first.text("challengeToken");
    ASSERT_FALSE(challenge.empty());

    // Kept in a variable because the replay checks and the comparison near the end need this very
    // code, even if the clock has moved on to another step.
    auto code = totp_now(secret);
    auto signed_in = verify(challenge, "totp", code);
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(send("GET", "/v1/me", signed_in.text("accessToken")).json()["mfaMethods"], Json::array({ "totp" }));

    // The challenge is used up, and the same code never serves a second sign-in.
    EXPECT_EQ(verify(challenge, "totp", code).code(), "mfa_challenge_invalid");
    // A fresh challenge makes sure that the refusal is about the used code and not about the spent
    // challenge.
    auto again = login("rana@example.com", "correct horse").text("challengeToken");
    EXPECT_EQ(verify(again, "totp", code).code(), "code_invalid");
    struct Case {
        char const* what;
        std::string challenge;
        std::string method;
        std::string code;
        char const* refusal;
    };
    // Each row has one thing wrong. The first carries a code for the next step, so the challenge
    // is what gets it refused, and the rows that reuse `again` show that a refused code or method
    // leaves the challenge open.
    for (auto const& c : {
             Case { "an unknown challenge", "mc_" + std::string(64, '0'), "totp", totp_now(secret, 1), "mfa_challenge_invalid" },
             Case { "a method the account lacks", again, "email", "123456", "mfa_method_unavailable" },
             Case { "a code from the wrong secret", again, "totp", "000000", "code_invalid" },
         }) {
        SCOPED_TRACE(c.what);
        auto answer = verify(c.challenge, c.method, c.code);
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(answer.code(), c.refusal);
    }
    // The development control hands out the current code, which signs in.
    auto from_control = send("GET", "/v1/dev/users/rana@example.com/totp").text("code");
    auto next = login("rana@example.com", "correct horse").text("challengeToken");
    if (from_control == code) // the same step as the one used above: the next one is not yet due
        from_control = totp_now(secret, 1);
    // While the clock is still in the step of the first sign-in, this relies on the service
    // accepting a code one step early.
    EXPECT_EQ(verify(next, "totp", from_control).status, 200);
}

TEST_F(AuthTest, ASecondFactorByMailArrivesInTheOutboxAndWorksOnce)
{
    ASSERT_EQ(create("rana@example.com", "correct horse", R"(["email"])").status, 201);
    auto challenge = login("rana@example.com", "correct horse").text("challengeToken");
    ASSERT_FALSE(challenge.empty());
    auto ask = [&](std::string const& token) {
        return send("POST", "/v1/auth/mfa/email", "", R"({"challengeToken":")" + token + R"("})");
    };
    // The password step alone mails nothing; a code is sent when the client asks for it with its
    // challenge.
    EXPECT_TRUE(mailed("rana@example.com").empty());
    ASSERT_EQ(ask(challenge).status, 204);
    auto too_soon = ask(challenge);
    EXPECT_EQ(too_soon.status, 429);
    EXPECT_EQ(too_soon.code(), "resend_cooldown");
    // The wait is in seconds, and a value above 50 shows that the cool-down began with the request
    // just before.
    EXPECT_GT(too_soon.json()["retryAfter"].get<int64_t>(), 50);
    auto codes = mailed("rana@example.com");
    // One code after two requests: the request refused for the cool-down must not have mailed
    // another.
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].size(), 6u);

    // A mailed code is bound to its challenge.
    auto other = login("rana@example.com", "correct horse").text("challengeToken");
    // The mailed code is right but belongs to the first challenge. That it still works there on
    // the next line shows that a failed try elsewhere does not use it up.
    EXPECT_EQ(verify(other, "email", codes[0]).code(), "code_invalid");
    EXPECT_EQ(verify(challenge, "email", codes[0]).status, 200);
    // The sign-in spent the challenge, so it can no longer be used to have codes mailed.
    EXPECT_EQ(ask(challenge).code(), "mfa_challenge_invalid");
}

TEST_F(AuthTest, WrongCodesEndTheChallengeAndLockTheAccount)
{
    ASSERT_EQ(create("rana@example.com", "correct horse", R"(["email"])").status, 201);
    auto challenge = login("rana@example.com", "correct horse").text("challengeToken");
    ASSERT_EQ(send("POST", "/v1/auth/mfa/email", "", R"({"challengeToken":")" + challenge + R"("})").status, 204);
    auto code = mailed("rana@example.com").at(0);
    // Chosen to differ from the mailed code: should that happen to be 000000, the guess becomes
    // 111111, so the guesses below are certain to be wrong.
    auto wrong = code == "000000" ? std::string("111111") : std::string("000000");
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(verify(challenge, "email", wrong).code(), "code_invalid") << i;
    // The fifth wrong code, across challenges or not, locks the account: a known password buys no
    // more guesses than that.
    auto locked = verify(challenge, "email", wrong);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.code(), "account_locked");
    // Even the right code is refused now, because the challenge ended with the fifth wrong one.
    // The login after it shows that the lock also holds at the password step.
    EXPECT_EQ(verify(challenge, "email", code).code(), "mfa_challenge_invalid");
    EXPECT_EQ(login("rana@example.com", "correct horse").code(), "account_locked");
}

TEST_F(AuthTest, ReauthenticationAsksThePasswordAndTheSecondFactor)
{
    auto created = create("rana@example.com", "correct horse", R"(["totp","email"])");
    ASSERT_EQ(created.status, 201);
    auto challenge = login("rana@example.com", "correct horse").text("challengeToken");
    // Signing in with the authenticator leaves the mailed method unused, so the code requested
    // below is the first one in the outbox.
    auto session = verify(challenge, "totp", totp_now(created.text("totpSecret")));
    ASSERT_EQ(session.status, 200) << session.body;
    auto token = session.text("accessToken");
    EXPECT_EQ(send("GET", "/v1/me", token).json()["mfaMethods"], Json::array({ "totp", "email" }));

    ASSERT_EQ(send("POST", "/v1/me/mfa/code", token).status, 204);
    EXPECT_EQ(send("POST", "/v1/me/mfa/code", token).code(), "resend_cooldown");
    auto code = mailed("rana@example.com").back();
    struct Case {
        char const* what;
        std::string body;
        int status;
        char const* refusal;
    };
    // Never 401: the client's middleware would take that for an expired token and sign out.
    for (auto const& c : {
             Case { "a wrong password", R"({"currentPassword":"wrong","mfaMethod":"email","mfaCode":")" + code + "\"}", 403, "current_password_invalid" },
             Case { "no second factor", R"({"currentPassword":"correct horse"})", 400, "mfa_code_required" },
             Case { "a passkey", R"({"passkey":{}})", 400, "passkeys_unavailable" },
             Case { "an unknown method", R"({"currentPassword":"correct horse","mfaMethod":"sms","mfaCode":"123456"})", 400, "mfa_method_unavailable" },
             Case { "a mailed code", R"({"currentPassword":"correct horse","mfaMethod":"email","mfaCode":")" + code + "\"}", 204, "" },
             Case { "the same mailed code again", R"({"currentPassword":"correct horse","mfaMethod":"email","mfaCode":")" + code + "\"}", 400, "code_invalid" },
         }) {
        SCOPED_TRACE(c.what);
        auto answer = send("POST", "/v1/me/reauth", token, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.code(), c.refusal);
    }
    // Without an account's password (a development sign-in) nothing confirms.
    auto dev = sign_in("dev");
    EXPECT_EQ(send("POST", "/v1/me/reauth", dev.access_token, R"({"currentPassword":""})").code(), "current_password_invalid");
    EXPECT_EQ(send("POST", "/v1/me/mfa/code", dev.access_token).code(), "mfa_method_unavailable");
}

TEST_F(AuthTest, SignOutEndsThisDeviceOnly)
{
    ASSERT_EQ(create("rana@example.com", "correct horse").status, 201);
    // Two sign-ins to one account register two devices, each with its own tokens, so ending one
    // can be told apart from ending the account's sessions.
    auto here = login("rana@example.com", "correct horse").json();
    auto there = login("rana@example.com", "correct horse").json();
    auto token = here["accessToken"].get<std::string>();
    ASSERT_EQ(send("GET", "/v1/me", token).status, 200); // now known to the token cache
    ASSERT_EQ(send("POST", "/v1/auth/logout", token).status, 204);
    // The earlier request let the cache remember this token, so a 401 here shows that logout also
    // dropped the remembered acceptance and not just the stored one.
    EXPECT_EQ(send("GET", "/v1/me", token).status, 401);
    EXPECT_EQ(send("POST", "/v1/auth/refresh", "", R"({"refreshToken":")" + here["refreshToken"].get<std::string>() + R"("})").status, 401);
    auto other = there["accessToken"].get<std::string>();
    auto devices = send("GET", "/v1/me/devices", other).json()["items"];
    // The list is read with the other device's token: it must still be accepted, and its own
    // device must be the one left.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["id"], there["deviceId"]);
    EXPECT_EQ(send("POST", "/v1/auth/logout", "").status, 401);
}

TEST_F(AuthTest, NoSecretIsStoredInTheClear)
{
    auto created = create("rana@example.com", "correct horse battery", R"(["email"])");
    ASSERT_EQ(created.status, 201);
    auto session = login("rana@example.com", "correct horse battery");
    auto challenge = session.text("challengeToken");
    ASSERT_EQ(send("POST", "/v1/auth/mfa/email", "", R"({"challengeToken":")" + challenge + R"("})").status, 204);
    auto signed_in = verify(challenge, "email", mailed("rana@example.com").at(0)).json();
    ASSERT_TRUE(signed_in.contains("accessToken"));
    ASSERT_NO_FATAL_FAILURE(restart()); // the database and its log are written out
    std::string stored;
    // Joins the contents of every regular file under the data folder, so a secret is found
    // whichever file it was written to, the database's log included.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(data_folder())) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        stored += std::string(std::istreambuf_iterator<char>(file), {});
    }
    // The password, the challenge and both session tokens are searched for in full, but a failure
    // prints just the first 12 characters.
    for (auto const& secret : { std::string("correct horse battery"), challenge, signed_in["accessToken"].get<std::string>(),
             signed_in["refreshToken"].get<std::string>() })
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret.substr(0, 12);
    // Guards the checks above against passing on nothing: finding the password hash's prefix
    // proves that the files read do hold the account.
    EXPECT_NE(stored.find("$argon2id$"), std::string::npos);
}

TEST_F(AuthTest, AccountsAreMadeOnlyFromSoundRecords)
{
    ASSERT_EQ(create("rana@example.com", "correct horse").status, 201);
    struct Case {
        char const* what;
        std::string body;
        int status;
    };
    // The first row differs from the existing account in case alone and must count as a duplicate,
    // hence 409; the others are refused for their content with 400.
    for (auto const& c : {
             Case { "the same address", R"({"email":"RANA@example.com","password":"x"})", 409 },
             Case { "no address", R"({"email":"rana","password":"x"})", 400 },
             Case { "a slash", R"({"email":"a/b@example.com","password":"x"})", 400 },
             Case { "an empty password", R"({"email":"a@example.com","password":""})", 400 },
             Case { "an unknown factor", R"({"email":"a@example.com","password":"x","mfa":["sms"]})", 400 },
             Case { "a factor twice", R"({"email":"a@example.com","password":"x","mfa":["email","email"]})", 400 },
             Case { "a long name", R"({"email":"a@example.com","password":"x","displayName":")" + std::string(121, 'n') + "\"}", 400 },
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send("POST", "/v1/dev/users", "", c.body).status, c.status);
    }
    auto features = send("GET", "/v1/auth/features").json();
    EXPECT_EQ(features["signup"], "closed");
    EXPECT_EQ(features["passkeys"], false);
}

// RFC 6238's SHA-256 vectors (8 digits; the secret is the ASCII text below).
TEST(Totp, MatchesThePublishedVectors)
{
    std::string secret = "12345678901234567890123456789012";
    // The span views the string's own buffer, so `secret` must stay alive and unchanged while it
    // is used.
    std::span<uint8_t const> bytes(reinterpret_cast<uint8_t const*>(secret.data()), secret.size());
    struct Case {
        int64_t time;
        char const* code;
    };
    // Dividing by 30 gives the step: 59 falls in step 1, while 1111111109 and 1111111111, two
    // seconds apart, fall in steps 37037036 and 37037037 and so have different codes. The last
    // time does not fit in 32 bits, which is why the field is an int64_t.
    for (auto const& [time, code] : { Case { 59, "46119246" }, Case { 1111111109, "68084774" }, Case { 1111111111, "67062674" },
             Case { 1234567890, "91819424" }, Case { 2000000000, "90698825" }, Case { 20000000000, "77737706" } })
        EXPECT_EQ(totp_code(bytes, time / 30, 8), code) << time;
    auto round = base32_decode(base32_encode(bytes));
    ASSERT_TRUE(round);
    EXPECT_EQ(std::string(round->begin(), round->end()), secret);
    // Six bytes are 48 bits and need ten characters of five bits each; the encoder leaves out the
    // = padding that would fill the group to sixteen.
    EXPECT_EQ(base32_encode(std::span<uint8_t const>(reinterpret_cast<uint8_t const*>("foobar"), 6)), "MZXW6YTBOI");
    // The digit 1 is not in the base32 alphabet, so decoding must refuse the text instead of
    // skipping the character.
    EXPECT_FALSE(base32_decode("MZXW1"));
}

}
}
