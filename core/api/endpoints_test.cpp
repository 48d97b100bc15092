/*
 * Checks the exact requests that the client and session calls send, against a transport that
 * records them and plays back scripted answers. cases() gives one table whose rows hold an answer,
 * a callable that makes one call, and the request expected from it. Both tests walk this table
 * with a new Fixture for each row, so a new row is covered twice: once with a plain success, and
 * once with a 401 in front. The second test decides from the last expected header whether a row
 * should be resent, so the order of headers in the table matters.
 */
#include "core/api/api_client.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

#include "tests/support/api_test_support.h"

namespace drive {

using namespace testing;

namespace {

// The base address ends in a slash here, while the expected URLs are built from api without one.
// Rows that go through the client therefore also check that joining does not produce a double
// slash.
struct Fixture {
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>("tok");
    std::shared_ptr<ApiClient> client = ApiClient::create("https://api.example/", transport, tokens);
};

std::string const api = "https://api.example";
// Built from api at start-up, so it must stay below it: such variables in one source file are
// initialised in the order they are written.
std::string const ns = std::string(api) + "/v1/namespaces/" + namespace_text;
Headers const bearer { { "Authorization", "Bearer tok" } };
// Authorization comes last, after the content type, because it is added when the call is sent. The
// resend test relies on this: it recognises account calls by their last header and replaces the
// token there.
Headers const json_bearer { { "Content-Type", "application/json" }, { "Authorization", "Bearer tok" } };
Headers const json_only { { "Content-Type", "application/json" } };

std::string const node_body = node_json();
std::string const page_body = "{\"items\":[" + node_body + "]}";
// The cursor is needed even with no items, or list_snapshot would fail on the answer before the
// request could be judged.
std::string const snapshot_body = "{\"items\":[],\"cursor\":5}";
std::string const manifest_body = std::string(R"({"revisionId":")") + revision_text + R"(","size":0,"blocks":[],"gatewayUrl":"https://gw"})";
std::string const plan_body = std::string(R"({"uploadSessionId":")") + revision_text + R"(","missing":[],"gatewayUrl":"https://gw"})";
std::string const session_body = std::string(R"({"accessToken":"a","refreshToken":"r","expiresIn":60,"deviceId":")") + node_text
    + R"(","user":{"id":")" + parent_text + "\"}}";

ContentHash hash() { return parse_content_hash(hash_text).value(); }
Uuid ns_id() { return id(namespace_text); }
Uuid node() { return id(node_text); }
Uuid parent() { return id(parent_text); }
Uuid revision() { return id(revision_text); }

// The name holds accented letters and quotes, so the expected bodies show that quotes are escaped
// while UTF-8 is written as it is. The namespace's id is reused as the upload session id, which is
// why those bodies carry it as uploadSessionId.
ApiCommitRevision commit(std::optional<Uuid> base, std::optional<ConflictOrigin> origin, std::vector<ContentHash> blocks)
{
    return ApiCommitRevision { revision(), ns_id(), node(), parent(), "r\xC3\xA9sum\xC3\xA9 \"1\".pdf", base, 12, hash(),
        "application/pdf", std::move(blocks), origin };
}

// One row of the table. The label is more than a name for failure messages: the first test reads
// its beginning to choose the status it scripts.
struct Case {
    std::string label;
    std::string answer; // the 2xx body scripted for the call
    // Returns an empty string on success and the error's text otherwise, so calls with different
    // result types fit one signature. It receives the Fixture instead of capturing one, which lets
    // each test script its own answers first.
    std::function<std::string(Fixture&)> call;
    ExpectedRequest request;
};

// "" for success, otherwise the error's text.
template<typename T>
std::string ok(Result<T> const& result)
{
    // Only the truth of the result and its error are used, not its value, so this works for
    // whatever type a call returns.
    return result ? std::string() : result.error().to_string();
}

// The timeouts follow two rules. Session calls such as refresh_session get 30 seconds.
// wait_changes gets the requested wait plus 60, so that the service can answer before the
// transport gives up: 0 gives 60 and 60 gives 120. The largest 32-bit wait gives 4294967355, which
// would wrap to 59 if the sum were made in 32 bits.
std::vector<Case> cases()
{
    // Short names for the ids and the hash, since the expected bodies below splice them many times
    // between pieces of raw string.
    std::string const H = hash_text;
    std::string const N = node_text;
    std::string const P = parent_text;
    std::string const R = revision_text;
    std::string const S = namespace_text;
    // The rows pass the gateway's base with two, one and no trailing slashes, and each must lead
    // to this one URL.
    std::string const gw_block = "https://gw.example/gw/v1/blocks/" + S + "/" + H;
    // Bodies are compared as text, so the order of members counts. Unset options are mostly left
    // out, as with targetId or the parentId of an update, but baseRevisionId is written as null
    // when there is no base. A page token that is set but empty still gives "pageToken=", whereas
    // an unset one drops the parameter. Tokens are percent-encoded: "a b/c+d" becomes
    // a%20b%2Fc%2Bd.
    return {
        // Account.
        { "list_namespaces", "[]", [](Fixture& f) { return ok(f.client->list_namespaces()); },
            { HttpMethod::Get, api + "/v1/namespaces", bearer, std::nullopt } },
        { "list_organizations", "[]", [](Fixture& f) { return ok(f.client->list_organizations()); },
            { HttpMethod::Get, api + "/v1/organizations", bearer, std::nullopt } },
        { "list_devices", "{\"items\":[]}", [](Fixture& f) { return ok(f.client->list_devices()); },
            { HttpMethod::Get, api + "/v1/me/devices", bearer, std::nullopt } },
        { "refresh_session with version", session_body,
            [](Fixture& f) { return ok(refresh_session(*f.transport, "https://api.example//", "ref\"tok", std::string("1.2.3"))); },
            { HttpMethod::Post, api + "/v1/auth/refresh", json_only, R"({"appVersion":"1.2.3","refreshToken":"ref\"tok"})", std::chrono::seconds(30) } },
        { "refresh_session without version", session_body,
            [](Fixture& f) { return ok(refresh_session(*f.transport, api, "ref", std::nullopt)); },
            { HttpMethod::Post, api + "/v1/auth/refresh", json_only, R"({"refreshToken":"ref"})", std::chrono::seconds(30) } },
        { "get_me", "{}", [](Fixture& f) { return get_me(*f.transport, "https://api.example/", "acc").value_or(""); },
            { HttpMethod::Get, api + "/v1/me", { { "Authorization", "Bearer acc" } }, std::nullopt, std::chrono::seconds(30) } },
        { "acknowledge_device_wipe", "", [](Fixture& f) { return ok(acknowledge_device_wipe(*f.transport, api + "/", "ref", "acknowledged")); },
            { HttpMethod::Post, api + "/v1/auth/device-wipe", json_only, R"({"refreshToken":"ref","status":"acknowledged"})", std::chrono::seconds(30) } },

        // Tree.
        { "get_node", node_body, [](Fixture& f) { return ok(f.client->get_node(ns_id(), node())); },
            { HttpMethod::Get, ns + "/nodes/" + N, bearer, std::nullopt } },
        { "update_node full", node_body,
            [](Fixture& f) { return ok(f.client->update_node(ns_id(), node(), ApiUpdateNode { 7, "new\tname", parent() })); },
            { HttpMethod::Patch, ns + "/nodes/" + N, json_bearer, R"({"ifVersion":7,"name":"new\tname","parentId":")" + P + "\"}" } },
        { "update_node version only", node_body,
            [](Fixture& f) { return ok(f.client->update_node(ns_id(), node(), ApiUpdateNode { -2, std::nullopt, std::nullopt })); },
            { HttpMethod::Patch, ns + "/nodes/" + N, json_bearer, R"({"ifVersion":-2})" } },
        { "trash_node", "not json", [](Fixture& f) { return ok(f.client->trash_node(ns_id(), node(), 12)); },
            { HttpMethod::Delete, ns + "/nodes/" + N + "?ifVersion=12", bearer, std::nullopt } },
        { "trash_node negative", "", [](Fixture& f) { return ok(f.client->trash_node(ns_id(), node(), -1)); },
            { HttpMethod::Delete, ns + "/nodes/" + N + "?ifVersion=-1", bearer, std::nullopt } },
        { "restore_node", node_body, [](Fixture& f) { return ok(f.client->restore_node(ns_id(), node())); },
            { HttpMethod::Post, ns + "/nodes/" + N + "/restore", bearer, std::nullopt } },
        { "create_folder", node_body,
            [](Fixture& f) { return ok(f.client->create_folder(ns_id(), ApiCreateFolder { node(), parent(), "Docs" })); },
            { HttpMethod::Post, ns + "/folders", json_bearer, R"({"id":")" + N + R"(","parentId":")" + P + R"(","name":"Docs"})" } },
        { "list_children first page", page_body, [](Fixture& f) { return ok(f.client->list_children(ns_id(), parent(), std::nullopt, 1000)); },
            { HttpMethod::Get, ns + "/nodes/" + P + "/children?limit=1000", bearer, std::nullopt } },
        { "list_children token", page_body,
            [](Fixture& f) { return ok(f.client->list_children(ns_id(), parent(), std::string("a b/c+d"), 0)); },
            { HttpMethod::Get, ns + "/nodes/" + P + "/children?limit=0&pageToken=a%20b%2Fc%2Bd", bearer, std::nullopt } },
        { "list_snapshot", snapshot_body,
            [](Fixture& f) { return ok(f.client->list_snapshot(ns_id(), std::nullopt, std::numeric_limits<uint32_t>::max())); },
            { HttpMethod::Get, ns + "/snapshot?limit=4294967295", bearer, std::nullopt } },
        { "list_snapshot utf-8 token", snapshot_body,
            [](Fixture& f) { return ok(f.client->list_snapshot(ns_id(), std::string("\xC3\xA9"), 1000)); },
            { HttpMethod::Get, ns + "/snapshot?limit=1000&pageToken=%C3%A9", bearer, std::nullopt } },
        { "list_snapshot empty token", snapshot_body, [](Fixture& f) { return ok(f.client->list_snapshot(ns_id(), std::string(), 1000)); },
            { HttpMethod::Get, ns + "/snapshot?limit=1000&pageToken=", bearer, std::nullopt } },

        // Change feed.
        { "list_changes", R"({"changes":[],"cursor":1,"hasMore":false})",
            [](Fixture& f) { return ok(f.client->list_changes(ns_id(), -1, 500)); },
            { HttpMethod::Get, ns + "/changes?cursor=-1&limit=500", bearer, std::nullopt } },
        { "wait_changes 60", R"({"changed":false,"cursor":1})", [](Fixture& f) { return ok(f.client->wait_changes(ns_id(), 42, 60)); },
            { HttpMethod::Get, ns + "/changes/wait?cursor=42&timeoutSeconds=60", bearer, std::nullopt, std::chrono::seconds(120) } },
        { "wait_changes 0", R"({"changed":false,"cursor":1})", [](Fixture& f) { return ok(f.client->wait_changes(ns_id(), 0, 0)); },
            { HttpMethod::Get, ns + "/changes/wait?cursor=0&timeoutSeconds=0", bearer, std::nullopt, std::chrono::seconds(60) } },
        { "wait_changes max", R"({"changed":true,"cursor":1})",
            [](Fixture& f) { return ok(f.client->wait_changes(ns_id(), 0, std::numeric_limits<uint32_t>::max())); },
            { HttpMethod::Get, ns + "/changes/wait?cursor=0&timeoutSeconds=4294967295", bearer, std::nullopt,
                std::chrono::seconds(4294967295LL + 60) } },
        { "list_conflicts", R"({"items":[]})", [](Fixture& f) { return ok(f.client->list_conflicts(ns_id())); },
            { HttpMethod::Get, ns + "/conflicts", bearer, std::nullopt } },

        // Content.
        { "get_manifest with node", manifest_body, [](Fixture& f) { return ok(f.client->get_manifest(ns_id(), revision(), node())); },
            { HttpMethod::Get, ns + "/revisions/" + R + "/manifest?nodeId=" + N, bearer, std::nullopt } },
        { "get_manifest without node", manifest_body, [](Fixture& f) { return ok(f.client->get_manifest(ns_id(), revision(), std::nullopt)); },
            { HttpMethod::Get, ns + "/revisions/" + R + "/manifest", bearer, std::nullopt } },
        { "find_missing_blocks with target", plan_body,
            [](Fixture& f) { return ok(f.client->find_missing_blocks(ns_id(), { { hash(), 5 }, { ContentHash {}, 4294967295u } }, parent())); },
            { HttpMethod::Post, ns + "/blocks/missing", json_bearer,
                R"({"blocks":[{"hash":")" + H + R"(","size":5},{"hash":")" + std::string(64, '0') + R"(","size":4294967295}],"targetId":")" + P + "\"}" } },
        { "find_missing_blocks without target", plan_body,
            [](Fixture& f) { return ok(f.client->find_missing_blocks(ns_id(), { { hash(), 0 } }, std::nullopt)); },
            { HttpMethod::Post, ns + "/blocks/missing", json_bearer, R"({"blocks":[{"hash":")" + H + R"(","size":0}]})" } },
        { "find_missing_blocks empty", plan_body, [](Fixture& f) { return ok(f.client->find_missing_blocks(ns_id(), {}, node())); },
            { HttpMethod::Post, ns + "/blocks/missing", json_bearer, R"({"blocks":[],"targetId":")" + N + "\"}" } },
        { "commit_revision first content", node_body,
            [](Fixture& f) { return ok(f.client->commit_revision(ns_id(), commit(std::nullopt, std::nullopt, {}))); },
            { HttpMethod::Post, ns + "/revisions", json_bearer,
                R"({"revisionId":")" + R + R"(","uploadSessionId":")" + S + R"(","nodeId":")" + N + R"(","parentId":")" + P
                    + R"(","name":"résumé \"1\".pdf","baseRevisionId":null,"size":12,"contentHash":")" + H
                    + R"(","mimeType":"application/pdf","blocks":[]})" } },
        { "commit_revision conflict copy", node_body,
            [](Fixture& f) {
                // The same hash stands first and last in the block list, and the expected body
                // keeps both in place: removing duplicates would change the content that the list
                // describes. A conflictOf object is added at the end because an origin is given;
                // the row before this one has none and no such member.
                return ok(f.client->commit_revision(ns_id(), commit(revision(), ConflictOrigin { parent(), ConflictReason::Name }, { hash(), ContentHash {}, hash() })));
            },
            { HttpMethod::Post, ns + "/revisions", json_bearer,
                R"({"revisionId":")" + R + R"(","uploadSessionId":")" + S + R"(","nodeId":")" + N + R"(","parentId":")" + P
                    + R"(","name":"résumé \"1\".pdf","baseRevisionId":")" + R + R"(","size":12,"contentHash":")" + H
                    + R"(","mimeType":"application/pdf","blocks":[")" + H + R"(",")" + std::string(64, '0') + R"(",")" + H
                    + R"("],"conflictOf":{"nodeId":")" + P + R"(","reason":"name"}})" } },

        // Block gateway: the transfer token, never the account's.
        { "get_block", "bytes", [](Fixture& f) { return ok(f.client->get_block("https://gw.example/gw//", "xfer", ns_id(), hash())); },
            { HttpMethod::Get, gw_block, { { "Authorization", "Bearer xfer" } }, std::nullopt } },
        { "put_block", "whatever", [](Fixture& f) { return ok(f.client->put_block("https://gw.example/gw/", "xfer", ns_id(), hash(), std::string("\0ab", 3))); },
            { HttpMethod::Put, gw_block, { { "Authorization", "Bearer xfer" }, { "Content-Type", "application/octet-stream" } }, std::string("\0ab", 3) } },
        { "put_block empty, empty token", "", [](Fixture& f) { return ok(f.client->put_block("https://gw.example/gw", "", ns_id(), hash(), {})); },
            { HttpMethod::Put, gw_block, { { "Authorization", "Bearer " }, { "Content-Type", "application/octet-stream" } }, std::string() } },
    };
}

}

TEST(Endpoints, EachSendsOneExactRequest)
{
    for (auto const& c : cases()) {
        Fixture f;
        // The acknowledgement is answered with 204, a success without content, and the other rows
        // with 200. Renaming that row's label would change the status it gets.
        f.transport->answer(c.label.starts_with("acknowledge") ? 204 : 200, c.answer);
        EXPECT_EQ(c.call(f), "") << c.label;
        // Stops before last() is read when nothing was sent, and also catches a call that sends
        // more than one request.
        ASSERT_EQ(f.transport->count(), 1u) << c.label;
        expect_request(f.transport->last(), c.request, c.label);
    }
}

// Every call of the client resends the same request, with the new token only, after an
// ordinary 401; the block gateway and the session calls never refresh.
TEST(Endpoints, ResendAfterRefreshIsTheSameRequest)
{
    for (auto const& c : cases()) {
        Fixture f;
        f.transport->answer(401);
        // For calls that do not refresh, this second answer stays unused; it is there so that a
        // resend would be counted and not run out of answers.
        f.transport->answer(200, c.answer);
        f.tokens->script_refresh(std::string("tok2"));
        // True only for rows whose last header is the account's own token. get_me and get_block
        // end in a different bearer value, and put_block in its content type, so they count as not
        // refreshing. The size check keeps back() away from an empty list.
        bool authorised = c.request.headers.size() >= 1 && c.request.headers.back() == bearer.front();
        // The outcome is compared only for the account rows. The others differ after a plain 401:
        // get_me reports no code, which reads as success here, while get_block returns an error.
        auto outcome = c.call(f);
        if (!authorised) {
            EXPECT_EQ(f.transport->count(), 1u) << c.label;
            EXPECT_TRUE(f.tokens->refreshed().empty()) << c.label;
            continue;
        }
        EXPECT_EQ(outcome, "") << c.label;
        auto sent = f.transport->requests();
        // Guards sent[1] below, and limits the call to one resend.
        ASSERT_EQ(sent.size(), 2u) << c.label;
        auto expected = c.request;
        // Just the token changes in the expected copy, so a resend that lost its body, its timeout
        // or the order of its headers would fail.
        expected.headers.back().second = "Bearer tok2";
        expect_request(sent[1], expected, c.label + " (resent)");
    }
}

}
