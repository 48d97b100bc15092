// What the endpoints make of their answers.

#include "core/api/api_client.h"

#include <gtest/gtest.h>

#include "tests/support/api_test_support.h"

namespace drive {

using namespace testing;

namespace {

// Each test builds its own Fixture, so scripted answers and token counts do not carry over between
// tests. Members are initialised in declaration order, and client is built from the other two, so
// it must stay last.
struct Fixture {
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>("tok");
    std::shared_ptr<ApiClient> client = ApiClient::create("https://api.example", transport, tokens);
};

Uuid ns() { return id(namespace_text); }
std::string const other_node = "0190a000-0000-7000-8000-000000000004";

// The kind is compared on every call, the wording only when text is given, so callers that leave
// it out do not pin a message that may change. The failure output shows the full error either way.
void expect_kind(CoreError const& error, CoreError::Kind kind, std::string const& text = {})
{
    EXPECT_EQ(error.kind(), kind) << error.to_string();
    if (!text.empty()) {
        EXPECT_EQ(error.to_string(), text);
    }
}

}

TEST(EndpointResults, ChangePagesConvertWholeOrNotAtAll)
{
    Fixture f;
    // The first argument of node_json adds members to the node's object and the second replaces
    // its id, so the two changes on this page can be told apart.
    f.transport->answer(200, std::string(R"({"changes":[{"seq":-1,"op":"trash","node":)") + node_json(R"("trashedAt":"2024-03-01T12:34:56Z")")
        + R"(,"deviceId":")" + parent_text + R"("},{"seq":9,"op":"update","node":)" + node_json({}, other_node.c_str())
        + R"(,"extra":[1]}],"cursor":17,"hasMore":true})");
    auto page = f.client->list_changes(ns(), 0, 500).value();
    // ASSERT rather than EXPECT, because the lines below index into the vector and must not run on
    // a shorter one.
    ASSERT_EQ(page.changes.size(), 2u);
    // A negative sequence number is kept as it came, even though the request asked for changes
    // from cursor 0.
    EXPECT_EQ(page.changes[0].seq, -1);
    EXPECT_EQ(page.changes[0].op, ChangeOp::Trash);
    EXPECT_EQ(page.changes[0].device_id, id(parent_text));
    // The flag follows from the trashedAt time spliced into the first node; the test sets no
    // separate boolean.
    EXPECT_TRUE(page.changes[0].node.trashed);
    EXPECT_EQ(page.changes[1].op, ChangeOp::Update);
    // The second change has no deviceId, which leaves the optional empty. Its unknown "extra"
    // member is ignored rather than refused.
    EXPECT_FALSE(page.changes[1].device_id);
    EXPECT_EQ(page.changes[1].node.node.id, id(other_node.c_str()));
    EXPECT_EQ(page.cursor, 17);
    EXPECT_TRUE(page.has_more);

    // An empty page is a normal answer: the cursor stays at the 17 that was asked for and has_more
    // ends the paging.
    f.transport->answer(200, R"({"changes":[],"cursor":17,"hasMore":false})");
    auto empty = f.client->list_changes(ns(), 17, 500).value();
    EXPECT_TRUE(empty.changes.empty());
    EXPECT_EQ(empty.cursor, 17);
    EXPECT_FALSE(empty.has_more);

    // The first change here is good and the second has the op "delete", which is not accepted. The
    // whole page fails, so a caller cannot store cursor 2 having missed a change.
    f.transport->answer(200, std::string(R"({"changes":[{"seq":1,"op":"create","node":)") + node_json()
        + R"(},{"seq":2,"op":"delete","node":)" + node_json() + R"(}],"cursor":2,"hasMore":false})");
    expect_kind(f.client->list_changes(ns(), 0, 500).error(), CoreError::Kind::Serialization);
}

TEST(EndpointResults, WaitAndConflicts)
{
    Fixture f;
    f.transport->answer(200, R"({"cursor":8,"changed":true})");
    // The answer names cursor first while ApiWait takes the changed flag first; members are
    // matched by name, not by position.
    EXPECT_EQ(f.client->wait_changes(ns(), 1, 60).value(), (ApiWait { true, 8 }));
    f.transport->answer(200, R"({"changed":true})");
    // A missing cursor is an error and not a default of 0, which would look like a real position
    // in the feed.
    expect_kind(f.client->wait_changes(ns(), 1, 60).error(), CoreError::Kind::Serialization);
    f.transport->answer(503);
    // With no body to supply a code, the text falls back to a name for the status, here
    // service_unavailable for 503.
    expect_kind(f.client->wait_changes(ns(), 1, 60).error(), CoreError::Kind::Http, "http 503 service_unavailable");

    f.transport->answer(200, std::string(R"({"items":[{"originalId":")") + node_text + R"(","copy":{"id":")" + parent_text
        + R"("}},{"originalId":")" + parent_text + R"(","copy":{"id":")" + node_text + R"("}}]})");
    auto pairs = f.client->list_conflicts(ns()).value();
    // The extra parentheses keep the macro from splitting the braced list at its commas. The
    // second pair mirrors the first, so swapping the two ids, or reordering the items, would make
    // the comparison fail.
    EXPECT_EQ(pairs, (std::vector<ConflictPair> { { id(node_text), id(parent_text) }, { id(parent_text), id(node_text) } }));
}

TEST(EndpointResults, TreeAnswers)
{
    Fixture f;
    f.transport->answer(200, "{\"items\":[" + node_json() + "," + node_json({}, other_node.c_str()) + "],\"cursor\":42,\"nextPageToken\":\"p2\"}");
    auto snapshot = f.client->list_snapshot(ns(), std::nullopt, 1000).value();
    ASSERT_EQ(snapshot.nodes.size(), 2u);
    EXPECT_EQ(snapshot.nodes[1].node.id, id(other_node.c_str()));
    EXPECT_EQ(snapshot.cursor, 42);
    EXPECT_EQ(snapshot.next_page_token, "p2");

    // A null nextPageToken means the same as an absent one: no further page. This listing also has
    // no cursor and is still accepted, because only a snapshot needs one.
    f.transport->answer(200, "{\"items\":[],\"nextPageToken\":null}");
    auto last = f.client->list_children(ns(), id(parent_text), std::string("p2"), 1000).value();
    EXPECT_TRUE(last.nodes.empty());
    EXPECT_FALSE(last.next_page_token);

    f.transport->answer(200, "{\"items\":[]}");
    // The same kind of body without a cursor is refused for a snapshot, since the caller would not
    // know where in the change feed to continue.
    expect_kind(f.client->list_snapshot(ns(), std::nullopt, 1000).error(), CoreError::Kind::Serialization);

    f.transport->answer(200, node_json(R"("updatedAt":"2024-03-01T12:34:56Z")"));
    auto updated = f.client->update_node(ns(), id(node_text), ApiUpdateNode { 3, "a.txt", std::nullopt }).value();
    EXPECT_EQ(updated.node.name, "a.txt");
    // The updatedAt time in milliseconds since 1970: 12:34:56 is 45296 seconds, added to
    // 1709251200 for the start of that day in UTC, then multiplied by 1000.
    EXPECT_EQ(updated.modified_at, 1709296496000);
    f.transport->answer(200, "");
    // A success status is not enough for update_node: it has to return the node, so an empty body
    // is a serialization error.
    expect_kind(f.client->update_node(ns(), id(node_text), ApiUpdateNode { 3 }).error(), CoreError::Kind::Serialization);
    f.transport->answer(404);
    expect_kind(f.client->get_node(ns(), id(node_text)).error(), CoreError::Kind::Http, "http 404 not_found");
    f.transport->answer(409, R"({"code":"version_mismatch","current":)" + node_json() + "}");
    // The call sends version 2 while the service's node is at 3. The refusal carries that node
    // along, so the caller can compare without a second request.
    auto refused = f.client->trash_node(ns(), id(node_text), 2).error();
    expect_kind(refused, CoreError::Kind::Http, "http 409 version_mismatch");
    // current is optional, so it must be checked before the next line dereferences it.
    ASSERT_TRUE(refused.http_error()->current);
    EXPECT_EQ(refused.http_error()->current->node.version, 3);
}

TEST(EndpointResults, ContentAnswers)
{
    Fixture f;
    // The declared size is the service's word only; nothing is reserved by it.
    f.transport->answer(200, std::string(R"({"revisionId":")") + revision_text + R"(","size":18446744073709551615,"blocks":[{"hash":")"
        + hash_text + R"(","size":4294967295}],"transferToken":"xfer","gatewayUrl":"https://gw/"})");
    auto manifest = f.client->get_manifest(ns(), id(revision_text), id(node_text)).value();
    // The largest 64-bit value, 2^64 - 1, must survive parsing without passing through a signed or
    // floating type. It is not checked against the single block, whose size is at most 2^32 - 1.
    EXPECT_EQ(manifest.size, UINT64_MAX);
    EXPECT_EQ(manifest.blocks.size(), 1u);
    EXPECT_EQ(manifest.transfer_token, "xfer");
    // The gateway address is kept exactly as sent, trailing slash included. It is not normalised
    // while the manifest is read.
    EXPECT_EQ(manifest.gateway_url, "https://gw/");

    f.transport->answer(200, std::string(R"({"uploadSessionId":")") + revision_text + R"(","missing":[")" + hash_text
        + R"("],"gatewayUrl":"https://gw"})");
    auto plan = f.client->find_missing_blocks(ns(), { { parse_content_hash(hash_text).value(), 3 } }, id(parent_text)).value();
    EXPECT_EQ(plan.upload_session_id, id(revision_text));
    EXPECT_EQ(plan.missing, (std::vector<ContentHash> { parse_content_hash(hash_text).value() }));
    // A plan without a transferToken is accepted and gives an empty string, unlike the missing
    // cursor of a snapshot, which fails the call.
    EXPECT_EQ(plan.transfer_token, "");

    // One commit value serves both calls below; only the scripted answers differ, so the outcome
    // depends on the answer alone.
    ApiCommitRevision commit { id(revision_text), id(revision_text), id(node_text), id(parent_text), "a.txt", std::nullopt, 0,
        ContentHash {}, "text/plain", {}, std::nullopt };
    // Status 201 counts as success just as 200 does. The revision id and the size of the result
    // are read from the nested revision object.
    f.transport->answer(201, node_json(std::string(R"("revision":{"id":")") + revision_text + R"(","contentHash":")" + hash_text + R"(","size":0})"));
    auto committed = f.client->commit_revision(ns(), commit).value();
    EXPECT_EQ(committed.node.revision_id, id(revision_text));
    EXPECT_EQ(committed.size, 0);
    f.transport->answer(413, R"({"code":"quota_exceeded","detail":"full"})");
    // When the answer has a detail, it follows the code after a colon.
    expect_kind(f.client->commit_revision(ns(), commit).error(), CoreError::Kind::Http, "http 413 quota_exceeded: full");
}

TEST(EndpointResults, BlockGatewayNeverTouchesTheSession)
{
    Fixture f;
    auto hash = parse_content_hash(hash_text).value();
    f.transport->answer(401);
    // A 401 from the gateway is about the transfer token, so it goes straight back to the caller
    // without a refresh of the account's token. The counts at the end of the test confirm this.
    expect_kind(f.client->get_block("https://gw", "xfer", ns(), hash).error(), CoreError::Kind::Http, "http 401 unauthorized");
    f.transport->answer(404, R"({"code":"block_missing"})");
    expect_kind(f.client->get_block("https://gw", "xfer", ns(), hash).error(), CoreError::Kind::Http, "http 404 block_missing");
    // A body that is not JSON does not turn the failure into a parse error. The status name stands
    // in, so the text is not_found where the previous answer gave block_missing.
    f.transport->answer(404, "<html/>");
    expect_kind(f.client->get_block("https://gw", "xfer", ns(), hash).error(), CoreError::Kind::Http, "http 404 not_found");
    f.transport->answer(200, "");
    // Block content is raw bytes, so an empty body is a valid empty block and not a failed parse
    // as it is for the JSON endpoints.
    EXPECT_EQ(f.client->get_block("https://gw", "xfer", ns(), hash).value(), "");
    // The length is given because the text starts with a NUL byte, at which the plain string
    // constructor would stop. The bytes are also not valid UTF-8 and must come back unchanged.
    f.transport->answer(200, std::string("\0\xFF{", 3));
    EXPECT_EQ(f.client->get_block("https://gw", "xfer", ns(), hash).value(), std::string("\0\xFF{", 3));
    f.transport->answer(204);
    EXPECT_TRUE(f.client->put_block("https://gw", "xfer", ns(), hash, "abc"));
    f.transport->answer(200, "not json");
    // The body of a successful upload is not parsed, so text that is not JSON does no harm.
    EXPECT_TRUE(f.client->put_block("https://gw", "xfer", ns(), hash, "abc"));
    f.transport->fail_with(CoreError::offline("reset"));
    expect_kind(f.client->put_block("https://gw", "xfer", ns(), hash, "abc").error(), CoreError::Kind::Offline, "offline: reset");
    // Five reads and three writes make eight requests, the failed send included, so none was
    // repeated.
    EXPECT_EQ(f.transport->count(), 8u);
    // The token source was not even asked for the account's token, let alone told to refresh it.
    EXPECT_EQ(f.tokens->access_calls(), 0);
    EXPECT_TRUE(f.tokens->refreshed().empty());
}

TEST(EndpointResults, AccountLists)
{
    Fixture f;
    f.transport->answer(200, std::string(R"([{"id":")") + node_text + R"(","organizationId":")" + parent_text
        + R"(","kind":"personal","name":"My drive","role":"owner","quota":1}])");
    auto namespaces = f.client->list_namespaces().value();
    ASSERT_EQ(namespaces.size(), 1u);
    // The unknown quota member of the answer is dropped without an error.
    EXPECT_EQ(namespaces[0], (ApiNamespace { id(node_text), id(parent_text), "personal", "My drive", "owner" }));
    f.transport->answer(200, "{}");
    // This list is a bare array at the top level, so an object is refused even when it is empty.
    expect_kind(f.client->list_namespaces().error(), CoreError::Kind::Serialization);

    f.transport->answer(200, std::string(R"([{"id":")") + node_text + R"(","name":"Acme"}])");
    // The answer has no member for the last field, which then defaults to false.
    EXPECT_EQ(f.client->list_organizations().value(), (std::vector<ApiOrganization> { { id(node_text), "Acme", false } }));

    // current is a piece of raw JSON with its own leading comma, so that an empty string leaves
    // the member out altogether.
    auto device = [](char const* device_id, char const* current) {
        return std::string(R"({"id":")") + device_id + R"(","name":"pc")" + current + "}";
    };
    // Each row pairs the device items with the id expected back. No device, or none marked
    // current, gives nothing; an absent mark counts as false; when two are marked, the first in
    // the list wins.
    struct Case {
        std::string items;
        std::optional<Uuid> chosen;
    } const cases[] = {
        { "", std::nullopt },
        { device(node_text, "") + "," + device(parent_text, R"(,"current":false)"), std::nullopt },
        { device(node_text, R"(,"current":false)") + "," + device(parent_text, R"(,"current":true)"), id(parent_text) },
        { device(node_text, R"(,"current":true)") + "," + device(parent_text, R"(,"current":true)"), id(node_text) },
    };
    for (auto const& c : cases) {
        f.transport->answer(200, "{\"items\":[" + c.items + "]}");
        auto chosen = f.client->list_devices().value();
        EXPECT_EQ(chosen ? std::optional<Uuid>(chosen->id) : std::nullopt, c.chosen) << c.items;
    }
    f.transport->answer(200, "{\"devices\":[]}");
    // A missing items list is an error and is kept apart from an empty one, which means that no
    // device was chosen.
    expect_kind(f.client->list_devices().error(), CoreError::Kind::Serialization);
}

TEST(SessionCalls, GetMeNamesOnlyTheSessionEndingCodes)
{
    // A code comes back only when the status is 401 and the code is one of the three that end the
    // session. The same device_wipe under 200 or 500 gives nothing, and so does a failed
    // transport.
    struct Case {
        std::optional<std::pair<uint16_t, std::string>> answer; // none: the transport fails
        std::optional<std::string> code;
    } const cases[] = {
        { std::pair<uint16_t, std::string> { 401, R"({"code":"account_suspended"})" }, "account_suspended" },
        { std::pair<uint16_t, std::string> { 401, R"({"code":"device_wipe"})" }, "device_wipe" },
        { std::pair<uint16_t, std::string> { 401, R"({"code":"device_revoked"})" }, "device_revoked" },
        { std::pair<uint16_t, std::string> { 401, "" }, std::nullopt },
        { std::pair<uint16_t, std::string> { 401, R"({"code":"token_expired"})" }, std::nullopt },
        { std::pair<uint16_t, std::string> { 200, R"({"code":"device_wipe"})" }, std::nullopt },
        { std::pair<uint16_t, std::string> { 500, R"({"code":"device_wipe"})" }, std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        // A new transport for each row makes the count of 1 below mean that this row's call was
        // sent once, without a retry.
        RecordingTransport transport;
        if (c.answer)
            transport.answer(c.answer->first, c.answer->second);
        else
            transport.fail_with(CoreError::offline("refused"));
        EXPECT_EQ(get_me(transport, "https://api.example", "acc"), c.code);
        EXPECT_EQ(transport.count(), 1u);
    }
    // With an empty token the call returns before it reaches the transport, so no answer needs to
    // be scripted.
    RecordingTransport untouched;
    EXPECT_FALSE(get_me(untouched, "https://api.example", ""));
    EXPECT_EQ(untouched.count(), 0u);
}

TEST(SessionCalls, RefreshAndWipeAcknowledgementFailOnce)
{
    RecordingTransport transport;
    transport.answer(200, std::string(R"({"accessToken":"a2","refreshToken":"r2","expiresIn":3600,"deviceId":")") + node_text
        + R"(","user":{"id":")" + parent_text + R"(","email":"x"}})");
    auto session = refresh_session(transport, "https://api.example", "r1", std::nullopt).value();
    EXPECT_EQ(session.access_token, "a2");
    EXPECT_EQ(session.refresh_token, "r2");
    EXPECT_EQ(session.expires_in, 3600);
    EXPECT_EQ(session.device_id, id(node_text));
    EXPECT_EQ(session.user.id, id(parent_text));

    transport.answer(401, R"({"code":"device_revoked"})");
    expect_kind(refresh_session(transport, "https://api.example", "r1", std::nullopt).error(), CoreError::Kind::Http, "http 401 device_revoked");
    transport.answer(200, R"({"accessToken":"a2"})");
    // An answer with only the access token is refused as a whole, so a caller cannot end up with a
    // new access token and no matching refresh token.
    expect_kind(refresh_session(transport, "https://api.example", "r1", std::nullopt).error(), CoreError::Kind::Serialization);
    transport.fail_with(CoreError::offline("down"));
    expect_kind(refresh_session(transport, "https://api.example", "r1", std::nullopt).error(), CoreError::Kind::Offline, "offline: down");
    // Four calls gave four requests: neither the 401 nor the failed transport was tried again.
    EXPECT_EQ(transport.count(), 4u);

    transport.answer(204);
    EXPECT_TRUE(acknowledge_device_wipe(transport, "https://api.example", "r1", "done"));
    transport.answer(409);
    // Without a body the 409 reads as conflict; with a code, as in the next answer, the code
    // replaces that name.
    expect_kind(acknowledge_device_wipe(transport, "https://api.example", "r1", "done").error(), CoreError::Kind::Http, "http 409 conflict");
    transport.answer(409, R"({"code":"wipe_not_pending"})");
    expect_kind(acknowledge_device_wipe(transport, "https://api.example", "r1", "done").error(), CoreError::Kind::Http, "http 409 wipe_not_pending");
    transport.answer(401);
    expect_kind(acknowledge_device_wipe(transport, "https://api.example", "r1", "done").error(), CoreError::Kind::Http, "http 401 unauthorized");
    // The count runs on from the refresh calls: four there and four acknowledgements make eight.
    EXPECT_EQ(transport.count(), 8u);
}

TEST(SessionCalls, SecretsNeverReachErrorTexts)
{
    RecordingTransport transport;
    // An answer that breaks off inside the new token.
    transport.answer(200, "{\"accessToken\":\"SECRET-access\x01");
    auto error = refresh_session(transport, "https://api.example", "SECRET-refresh", std::nullopt).error();
    // Parser messages tend to quote the input they stopped at, which here would be part of the
    // token, so the error text has to leave it out.
    EXPECT_EQ(error.to_string().find("SECRET"), std::string::npos) << error.to_string();
    // A refresh token that cannot be written is refused without quoting it; nothing is sent.
    error = refresh_session(transport, "https://api.example", "SECRET-\xFF", std::nullopt).error();
    EXPECT_EQ(error.kind(), CoreError::Kind::Serialization);
    EXPECT_EQ(error.to_string().find("SECRET"), std::string::npos) << error.to_string();
    // The count is still 1 from the first call, which shows that the second failed while its body
    // was being written.
    EXPECT_EQ(transport.count(), 1u);
}

TEST(MimeTypeFor, ExtensionAfterTheLastDot)
{
    // The extension is matched without regard to case and starts after the last dot, so
    // archive.tar.gz is judged by gz alone. A leading dot counts too, as in .txt, while an empty
    // or unknown extension gives the general binary type. Nothing is trimmed: "TXT " with its
    // space is unknown.
    struct Case {
        char const* name;
        char const* type;
    } const cases[] = {
        { "Report.PDF", "application/pdf" },
        { "photo.JpEg", "image/jpeg" },
        { "archive.tar.gz", "application/gzip" },
        { "archive.tar", "application/x-tar" },
        { "README", "application/octet-stream" },
        { "notes.", "application/octet-stream" },
        { ".txt", "text/plain" },
        { "song.mp3.part", "application/octet-stream" },
        { "a.7Z", "application/x-7z-compressed" },
        { "deck.PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation" },
        { "x.rtf", "application/rtf" },
        { "x.md", "text/markdown" },
        { "x.t\xC3\xA9xt", "application/octet-stream" },
        { "x.TXT ", "application/octet-stream" },
        { "", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mime_type_for(c.name), c.type) << c.name;
}

}
