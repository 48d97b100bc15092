/*
 * Exercises the ways the service turns a client away: over quota, without the right role, through
 * injected HTTP errors and through answers cut short. Each test signs in its own users through the
 * fixture, sets up the refusal with service(), then checks the error the ApiClient hands back and,
 * in several places, that the refused call changed nothing. The upload helper passes the first
 * error out through TRY, so a refusal at any stage of an upload shows up as its result. Faults are
 * counted, so the order and number of requests in a test decide which call meets a fault.
 */
#include <gtest/gtest.h>

#include "core/bandwidth/limiter.h"
#include "tests/integration/integration_fixture.h"

namespace drive::testing {
namespace {

using RefusalIntegration = IntegrationTest;

// Uploads one block of `bytes` and commits it as a new file under `parent`.
Result<RemoteNode> upload_file(ApiClient const& client, Uuid ns, Uuid parent, std::string const& name, std::string bytes)
{
    Content content { { std::move(bytes) } };
    auto plan = TRY(client.find_missing_blocks(ns, content.distinct(), parent));
    // Only the blocks the service reports as missing are sent, so content it already holds goes
    // straight to the commit. The commit names the upload session from the same plan, so the three
    // steps must stay in this order.
    for (auto const& hash : plan.missing)
        TRY(client.put_block(plan.gateway_url, plan.transfer_token, ns, hash, *content.block(hash)));
    return client.commit_revision(ns, content.commit(plan.upload_session_id, new_id(), parent, name, std::nullopt));
}

TEST_F(RefusalIntegration, CommitBeyondTheQuotaIsRefusedAsQuotaExceeded)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    must(service().set_quota(ns, 1000), "quota");
    must(upload_file(*alice.client, ns, ns, "small.bin", std::string(600, 's')), "within quota");

    // 600 bytes are already stored, so 600 more would make 1200 against a limit of 1000. The
    // different fill letter gives this file its own block instead of one the service already
    // holds.
    auto refused = upload_file(*alice.client, ns, ns, "large.bin", std::string(600, 'l'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(describe(refused.error()), "Http 507 quota_exceeded");
    EXPECT_EQ(must(alice.client->list_children(ns, ns, std::nullopt, 10), "children").nodes.size(), 1u);

    // Sending the same name and bytes again also shows that the refused attempt left nothing
    // behind that blocks the name.
    must(service().set_quota(ns, std::nullopt), "lift quota");
    must(upload_file(*alice.client, ns, ns, "large.bin", std::string(600, 'l')), "after the quota is lifted");
}

TEST_F(RefusalIntegration, ReadOnlyMemberReadsButEveryWriteIsForbidden)
{
    auto alice = sign_in("alice");
    auto bob = sign_in("bob");
    auto drive = must(service().create_team_drive("Acme", "Plans", { { "alice", "owner" }, { "bob", "viewer" } }), "team drive");
    auto ns = drive.namespace_id;
    auto folder = make_folder(*alice.client, ns, ns, "Budget");
    must(upload_file(*alice.client, ns, ns, "q1.csv", "a,b\n1,2\n"), "owner's upload");

    auto listed = must(bob.client->list_snapshot(ns, std::nullopt, 100), "viewer's snapshot");
    // The three are the namespace's own root node, the Budget folder and q1.csv.
    EXPECT_EQ(listed.nodes.size(), 3u);

    auto const& client = *bob.client;
    struct Write {
        char const* name;
        std::string outcome;
    };
    // The five calls run while this list is being built, before the first expectation. The restore
    // targets a folder that was never trashed and still has to answer 403, so the role decides
    // before the state of the node does.
    for (auto const& write : {
             Write { "create_folder", outcome(client.create_folder(ns, ApiCreateFolder { new_id(), ns, "Mine" })) },
             Write { "rename", outcome(client.update_node(ns, folder.node.id, ApiUpdateNode { folder.node.version, "Ours", {} })) },
             Write { "trash", outcome(client.trash_node(ns, folder.node.id, folder.node.version)) },
             Write { "restore", outcome(client.restore_node(ns, folder.node.id)) },
             Write { "find_missing_blocks", outcome(client.find_missing_blocks(ns, Content { { "x" } }.distinct(), ns)) },
         })
        EXPECT_EQ(write.outcome, "Http 403 forbidden") << write.name;

    // Bob's existing client is used on without a new sign-in, so the new role must apply to a
    // session that is already open.
    must(service().set_role(ns, "bob", std::string("editor")), "promote");
    EXPECT_EQ(outcome(client.create_folder(ns, ApiCreateFolder { new_id(), ns, "Mine" })), "success");
}

TEST_F(RefusalIntegration, InjectedServerErrorsReachTheCallerAsHttpWithTheirCode)
{
    auto alice = sign_in("alice");
    auto& client = *alice.client;
    auto ns = alice.personal;
    auto snapshot_path = "/v1/namespaces/" + ns.to_string() + "/snapshot";

    // The fault is good for one request, which is why the identical call further down succeeds.
    must(service().add_fault({ .method = "GET", .path = snapshot_path, .status = 503, .code = "maintenance",
             .detail = "back soon", .times = 1 }), "fault");
    auto busy = client.list_snapshot(ns, std::nullopt, 10);
    ASSERT_FALSE(busy.has_value());
    ASSERT_NE(busy.error().http_error(), nullptr) << busy.error().to_string();
    EXPECT_EQ(busy.error().http_error()->status, 503);
    EXPECT_EQ(busy.error().http_error()->code, "maintenance");
    // Position 0 means the text has to start this way; more may follow it.
    EXPECT_EQ(busy.error().to_string().find("http 503 maintenance: back soon"), 0u) << busy.error().to_string();
    EXPECT_EQ(outcome(client.list_snapshot(ns, std::nullopt, 10)), "success");

    // Without a code the status's own default reaches the caller; nothing is retried.
    must(service().add_fault({ .method = "POST", .path = "/v1/namespaces/", .status = 502, .times = 1 }), "fault");
    EXPECT_EQ(outcome(client.create_folder(ns, ApiCreateFolder { new_id(), ns, "Lost" })), "Http 502 bad_gateway");
    // The fault covers POST only, so this GET passes. The empty list shows that the folder was
    // neither created nor sent a second time.
    EXPECT_TRUE(must(client.list_children(ns, ns, std::nullopt, 10), "children").nodes.empty());

    // Only the block upload of the helper is a PUT, so the plan succeeds, put_block fails and the
    // commit is never reached.
    must(service().add_fault({ .method = "PUT", .path = "/v1/blocks/", .status = 500, .times = 1 }), "fault");
    auto refused = upload_file(client, ns, ns, "a.bin", "abc");
    EXPECT_EQ(outcome(refused), "Http 500 internal_server_error");
    // None of the 5xx answers above may lead to a token refresh.
    EXPECT_EQ(alice.tokens->refreshes(), 0);
}

TEST_F(RefusalIntegration, CutBodyIsOfflineAndAPacedBlockReadIsInterrupted)
{
    auto alice = sign_in("alice");
    auto& client = *alice.client;
    auto ns = alice.personal;
    std::string bytes(200000, 'z');
    // Every seventh byte is replaced by a letter that depends on its position: 'a' at 0, 'h' at 7,
    // 'c' at 28. Shifted or missing data then shows in the comparisons.
    for (size_t i = 0; i < bytes.size(); i += 7)
        bytes[i] = char('a' + i % 26);
    auto file = must(upload_file(client, ns, ns, "big.bin", bytes), "upload");
    auto manifest = must(client.get_manifest(ns, *file.node.revision_id, file.node.id), "manifest");
    ASSERT_EQ(manifest.blocks.size(), 1u);
    auto hash = manifest.blocks[0].hash;

    // An API answer cut short.
    must(service().add_fault({ .method = "GET", .path = "/v1/namespaces/" + ns.to_string() + "/snapshot",
             .cut_after_bytes = 10, .times = 1 }), "cut snapshot");
    auto cut = client.list_snapshot(ns, std::nullopt, 10);
    // Ten bytes of a snapshot are not a whole answer, and this must surface as a connection
    // problem, not as an HTTP refusal.
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().is(CoreError::Kind::Offline)) << cut.error().to_string();

    // A block answer cut short: with the limiter the paced read reports the interruption; without
    // it the transport reports the library's error.
    auto limited = api_client(transport_settings());
    ASSERT_TRUE(limited.has_value()) << limited.error().to_string();
    // Both clients share alice's tokens and differ only in the transport, so different results
    // come from the limiter.
    auto paced_transport = std::make_shared<DesktopTransport>(with_limiter(std::move(*limited), std::make_shared<Limiter>()));
    auto paced = ApiClient::create(base(), paced_transport, alice.tokens);
    EXPECT_EQ(must(paced->get_block(manifest.gateway_url, manifest.transfer_token, ns, hash), "paced read"), bytes);
    auto paced_upload = must(upload_file(*paced, ns, ns, "paced.bin", std::string(70000, 'p')), "paced upload");
    EXPECT_EQ(paced_upload.size, 70000);

    // Two uses, one for the paced read and one for the unpaced read below. Each read must send a
    // single request, since a retry would use up the second cut and upset the reads after it.
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .cut_after_bytes = 50000, .times = 2 }), "cut block");
    auto interrupted = paced->get_block(manifest.gateway_url, manifest.transfer_token, ns, hash);
    ASSERT_FALSE(interrupted.has_value());
    EXPECT_TRUE(interrupted.error().is(CoreError::Kind::Offline)) << interrupted.error().to_string();
    EXPECT_EQ(interrupted.error().message(), "block read interrupted");

    auto unpaced = client.get_block(manifest.gateway_url, manifest.transfer_token, ns, hash);
    ASSERT_FALSE(unpaced.has_value());
    EXPECT_TRUE(unpaced.error().is(CoreError::Kind::Offline)) << unpaced.error().to_string();

    // The fault is spent: the next read is whole.
    EXPECT_EQ(must(client.get_block(manifest.gateway_url, manifest.transfer_token, ns, hash), "whole read"), bytes);
}

}
}
