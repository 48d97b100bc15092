/*
 * Takes file content through the whole upload and download path: ask which blocks are missing,
 * store them through the gateway, commit a revision, then read it back by its manifest. The
 * Content helper supplies both views of a file, the distinct blocks for the query and every block
 * in order for the commit. The plan's upload session links the query to the commit, and its
 * transfer token is the grant for storing blocks. The tests also cover the refusals: wrong grants,
 * mismatched bytes, stale bases and unknown sessions.
 */
#include <gtest/gtest.h>

#include "tests/integration/integration_fixture.h"

namespace drive::testing {
namespace {

using ContentIntegration = IntegrationTest;

// The upload sequence: ask for the missing blocks, send them to the gateway with the plan's
// grant, commit every block in order.
Result<RemoteNode> upload(ApiClient const& client, Uuid ns, Content const& content, Uuid node, Uuid parent,
    std::string const& name, std::optional<Uuid> base_revision)
{
    // The query names a node the service already knows: the file itself when a revision is being
    // replaced, otherwise the parent folder, because a new file's id does not exist there until
    // the commit.
    auto plan = TRY(client.find_missing_blocks(ns, content.distinct(), base_revision ? node : parent));
    for (auto const& hash : plan.missing) {
        auto const* block = content.block(hash);
        // block() looks the bytes up by hash and gives null for a hash this content lacks, so a
        // wrong plan ends as an error rather than a null dereference.
        if (!block)
            return fail(CoreError::remote("the plan names a block that was not offered"));
        // A failed store returns from here, so the commit is reached only when every missing block
        // has been accepted.
        TRY(client.put_block(plan.gateway_url, plan.transfer_token, ns, hash, *block));
    }
    return client.commit_revision(ns, content.commit(plan.upload_session_id, node, parent, name, base_revision));
}

TEST_F(ContentIntegration, UploadThroughTheGatewayThenDownloadByManifest)
{
    auto alice = sign_in("alice");
    auto& client = *alice.client;
    auto ns = alice.personal;
    // Four blocks of which three are distinct, as the first and third are equal. The last is
    // empty, so a block of zero bytes has to survive the trip too; joined they are 3000 + 12 +
    // 3000 + 0 = 6012 bytes.
    Content content { { std::string(3000, 'a'), "second block", std::string(3000, 'a'), "" } };
    auto distinct = content.distinct();
    ASSERT_EQ(distinct.size(), 3u);

    // The drive's id is also that of its root folder, so here it stands for the parent of the new
    // file.
    auto plan = must(client.find_missing_blocks(ns, distinct, ns), "missing blocks");
    EXPECT_EQ(plan.missing.size(), 3u);
    EXPECT_FALSE(plan.transfer_token.empty());
    EXPECT_EQ(plan.gateway_url, base());
    for (auto const& hash : plan.missing)
        must(client.put_block(plan.gateway_url, plan.transfer_token, ns, hash, *content.block(hash)), "put block");
    // Every block is held now: a second query asks for none.
    EXPECT_TRUE(must(client.find_missing_blocks(ns, distinct, std::nullopt), "missing again").missing.empty());

    auto file_id = new_id();
    auto commit = content.commit(plan.upload_session_id, file_id, ns, "report.txt", std::nullopt);
    auto file = must(client.commit_revision(ns, commit), "commit");
    EXPECT_EQ(file.node.id, file_id);
    EXPECT_EQ(file.node.kind, NodeKind::File);
    EXPECT_EQ(file.node.revision_id, commit.revision_id);
    // The node's hash covers the joined bytes, not the list of block hashes, so it does not depend
    // on where the content was cut.
    EXPECT_EQ(file.node.content_hash, blake3_of(content.joined()));
    EXPECT_EQ(file.size, int64_t(content.joined().size()));
    EXPECT_TRUE(file.modified_at.has_value());

    auto manifest = must(client.get_manifest(ns, commit.revision_id, file_id), "manifest");
    EXPECT_EQ(manifest.revision_id, commit.revision_id);
    EXPECT_EQ(manifest.size, content.joined().size());
    // The manifest lists all four blocks, the repeated one twice; with only the distinct three the
    // file could not be put together again.
    ASSERT_EQ(manifest.blocks.size(), content.blocks.size());
    std::string joined;
    for (size_t i = 0; i < manifest.blocks.size(); ++i) {
        EXPECT_EQ(manifest.blocks[i].hash, blake3_of(content.blocks[i]));
        EXPECT_EQ(manifest.blocks[i].size, content.blocks[i].size());
        joined += must(client.get_block(manifest.gateway_url, manifest.transfer_token, ns, manifest.blocks[i].hash), "get block");
    }
    EXPECT_EQ(joined, content.joined());
    // The revision exists but does not belong to the node asked about, here the root folder, and
    // the answer is a plain 404.
    auto elsewhere = client.get_manifest(ns, commit.revision_id, ns);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(describe(elsewhere.error()), "Http 404 not_found");

    // The gateway checks its grant: a download grant cannot store, no grant reads nothing, and
    // bytes that do not match their name are refused.
    auto read_only = client.put_block(manifest.gateway_url, manifest.transfer_token, ns, blake3_of("x"), "x");
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(describe(read_only.error()), "Http 403 forbidden");
    auto no_grant = client.get_block(manifest.gateway_url, "", ns, manifest.blocks[0].hash);
    ASSERT_FALSE(no_grant.has_value());
    EXPECT_EQ(no_grant.error().http_error()->status, 401);
    // The gateway's 401 concerns the transfer grant, not the session, so it must not make the
    // client refresh its access token.
    EXPECT_EQ(alice.tokens->refreshes(), 0);
    // The upload grant is the right one here, so the refusal comes from the bytes alone: "y" does
    // not hash to the name it is sent under.
    auto mismatch = client.put_block(plan.gateway_url, plan.transfer_token, ns, blake3_of("x"), "y");
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().http_error()->status, 400);
}

TEST_F(ContentIntegration, CommitOnAStaleBaseIsRefusedWithTheCurrentNode)
{
    auto alice = sign_in("alice");
    auto& client = *alice.client;
    auto ns = alice.personal;
    auto folder = make_folder(client, ns, ns, "Docs");
    auto file_id = new_id();

    // No base revision means a new file. The next upload names this revision as its base and so
    // replaces it under the same node id.
    auto first = must(upload(client, ns, Content { { "first version" } }, file_id, folder.node.id, "a.md", std::nullopt), "first");
    auto second = must(upload(client, ns, Content { { "second version" } }, file_id, folder.node.id, "a.md",
                           first.node.revision_id), "second");
    EXPECT_NE(second.node.revision_id, first.node.revision_id);
    EXPECT_GT(second.node.version, first.node.version);

    // A third writer still working from the first revision.
    auto stale = upload(client, ns, Content { { "edited elsewhere" } }, file_id, folder.node.id, "a.md", first.node.revision_id);
    ASSERT_FALSE(stale.has_value());
    auto const* refused = stale.error().http_error();
    ASSERT_NE(refused, nullptr) << stale.error().to_string();
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->code, "stale_base");
    // The refusal carries the node as it stands now, so a client can see what it lost to without
    // another request.
    ASSERT_NE(refused->current, nullptr);
    EXPECT_EQ(refused->current->node, second.node);

    // The same content as a conflicted copy goes in under a new node and is listed as a conflict.
    Content copy { { "edited elsewhere" } };
    // No block is sent for the copy: the refused upload had stored the same bytes before its
    // commit failed, and they are still held.
    auto plan = must(client.find_missing_blocks(ns, copy.distinct(), folder.node.id), "plan");
    auto commit = copy.commit(plan.upload_session_id, new_id(), folder.node.id, "a (conflict).md", std::nullopt);
    // Ties the new node to the file it diverged from; list_conflicts() then returns the pair with
    // the original first and the copy second.
    commit.conflict_of = ConflictOrigin { file_id, ConflictReason::Edit };
    auto conflicted = must(client.commit_revision(ns, commit), "conflicted copy");
    auto conflicts = must(client.list_conflicts(ns), "conflicts");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0], ConflictPair(file_id, conflicted.node.id));

    // A commit whose session never saw the upload is told to upload again.
    auto unknown = client.commit_revision(ns, copy.commit(new_id(), new_id(), folder.node.id, "b.md", std::nullopt));
    ASSERT_FALSE(unknown.has_value());
    // The block is held and the folder exists, so the made-up session id alone causes this
    // refusal. The code differs from stale_base though both are 409, so a client has to look at
    // the code and not just the status.
    EXPECT_EQ(describe(unknown.error()), "Http 409 retry_upload");
}

}
}
