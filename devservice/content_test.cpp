/*
 * Talks to a running service over HTTP the way a client does: ask which blocks are missing, put
 * those through the gateway, commit a revision that lists them, then read it back by manifest. The
 * plan from the first step carries the transfer token for the puts and the session for the commit,
 * so the order matters. Later tests build on the same helpers for conflicts, folder listings and
 * zip archives, with one direct test of the zip writer. Some tests also restart the service, write
 * into its pack files, or set quotas and faults through the development routes.
 */
#include <fstream>
#include <map>
#include <iterator>

#include "core/util/content_hash.h"
#include "devservice/block_store.h"
#include "devservice/test_support.h"
#include "devservice/zip_writer.h"

namespace drive::dev::test {
namespace {

// Client-side steps shared by the tests below. Each helper sends one request, apart from
// upload_file, which chains them; put and the commits return the raw answer, so a test can expect
// a refusal.
class ContentTest : public ServiceTest {
protected:
    // What a client carries from the question about missing blocks to the later steps: `token`
    // authorises the puts, `session` is named in the commit, and `missing` holds the hex hashes to
    // send.
    struct Plan {
        std::string session;
        std::string token;
        std::string gateway;
        std::vector<std::string> missing;
    };

    // Sends hash and size for each listed block, repeats included; dropping repeats is left to the
    // service. Fields that the answer lacks come back as empty strings, and a failed status is
    // recorded without stopping the test, since a function that returns a value cannot use ASSERT.
    Plan ask_missing(Session const& session, std::string const& ns, std::vector<std::string> const& blocks)
    {
        OrderedJson query = OrderedJson::object();
        query["blocks"] = OrderedJson::array();
        for (auto const& block : blocks)
            query["blocks"].push_back(OrderedJson { { "hash", blake3_of(block).to_hex() }, { "size", block.size() } });
        query["targetId"] = ns;
        auto answer = send("POST", "/v1/namespaces/" + ns + "/blocks/missing", session.access_token, write_json(query));
        EXPECT_EQ(answer.status, 200) << answer.body;
        auto json = answer.json();
        Plan plan { json.value("uploadSessionId", ""), json.value("transferToken", ""), json.value("gatewayUrl", ""), {} };
        if (json.contains("missing"))
            for (auto const& hash : json["missing"])
                plan.missing.push_back(hash.get<std::string>());
        return plan;
    }

    // The hash and the bytes are separate arguments so that a test can send bytes that do not
    // belong to the name.
    Answer put(std::string const& ns, std::string const& token, std::string const& hash, std::string const& bytes)
    {
        return send("PUT", "/v1/blocks/" + ns + "/" + hash, token, bytes);
    }

    // Commits `blocks` as the content of node `node` under `parent`.
    Answer commit(Session const& session, std::string const& ns, Plan const& plan, std::string const& node,
        std::string const& parent, std::string const& name, std::optional<std::string> const& base,
        std::vector<std::string> const& blocks, std::string revision = new_id().to_string(),
        std::optional<OrderedJson> conflict_of = std::nullopt)
    {
        // Size and content hash are worked out from the blocks joined in order, so what this
        // helper claims agrees with what it lists. Use commit_claiming to send claims that do not.
        std::string content;
        OrderedJson hashes = OrderedJson::array();
        for (auto const& block : blocks) {
            content += block;
            hashes.push_back(blake3_of(block).to_hex());
        }
        OrderedJson body = OrderedJson::object();
        // A fresh revision id by default; a test that repeats a commit passes the same id twice.
        body["revisionId"] = revision;
        body["uploadSessionId"] = plan.session;
        body["nodeId"] = node;
        body["parentId"] = parent;
        body["name"] = name;
        // Null stands for a new file, an id for the revision this content replaces.
        body["baseRevisionId"] = base ? OrderedJson(*base) : OrderedJson(nullptr);
        body["size"] = content.size();
        body["contentHash"] = blake3_of(content).to_hex();
        body["mimeType"] = "text/plain";
        body["blocks"] = hashes;
        if (conflict_of)
            body["conflictOf"] = *conflict_of;
        return send("POST", "/v1/namespaces/" + ns + "/revisions", session.access_token, write_json(body));
    }

    // Commits a new file `name` at the drive's top listing `blocks` in that order, and claiming
    // `size` and `content_hash` whatever the blocks hold.
    Answer commit_claiming(Session const& session, std::string const& ns, Plan const& plan, std::string const& name,
        std::vector<std::string> const& blocks, int64_t size, std::string const& content_hash)
    {
        OrderedJson hashes = OrderedJson::array();
        for (auto const& block : blocks)
            hashes.push_back(blake3_of(block).to_hex());
        OrderedJson body = OrderedJson::object();
        body["revisionId"] = new_id().to_string();
        body["uploadSessionId"] = plan.session;
        // A new node and a new revision on each call, so several commits can share one plan
        // without touching each other's files; the names must still differ.
        body["nodeId"] = new_id().to_string();
        body["parentId"] = ns;
        body["name"] = name;
        body["baseRevisionId"] = nullptr;
        body["size"] = size;
        body["contentHash"] = content_hash;
        body["mimeType"] = "application/octet-stream";
        body["blocks"] = hashes;
        return send("POST", "/v1/namespaces/" + ns + "/revisions", session.access_token, write_json(body));
    }

    // Uploads and commits a new file in one go.
    Json upload_file(Session const& session, std::string const& ns, std::string const& name, std::vector<std::string> const& blocks)
    {
        // The three steps in order. Blocks the drive already holds are skipped, as a client would,
        // so the upload can consist of the commit alone.
        auto plan = ask_missing(session, ns, blocks);
        for (auto const& block : blocks) {
            auto hash = blake3_of(block).to_hex();
            if (std::find(plan.missing.begin(), plan.missing.end(), hash) != plan.missing.end()) {
                EXPECT_EQ(put(ns, plan.token, hash, block).status, 201);
            }
        }
        // The drive's own id serves as the parent, which puts the file at the top.
        auto answer = commit(session, ns, plan, new_id().to_string(), ns, name, std::nullopt, blocks);
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.json();
    }
};

TEST_F(ContentTest, UploadSendsOnlyMissingBlocksAndCommitsARevision)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    // Two distinct blocks in three places: 7 + 5 + 7 = 19 bytes, the size expected further down.
    std::vector<std::string> blocks { "hello, ", "world", "hello, " };
    auto plan = ask_missing(alice, ns, blocks);
    EXPECT_EQ(plan.gateway, url());
    ASSERT_EQ(plan.missing.size(), 2u); // the repeated block is asked for once
    EXPECT_EQ(plan.missing[0], blake3_of(std::string("hello, ")).to_hex());

    auto hello = blake3_of(std::string("hello, ")).to_hex();
    auto world = blake3_of(std::string("world")).to_hex();
    // The gateway checks the transfer token and the bytes against the block's name.
    EXPECT_EQ(put(ns, "", hello, "hello, ").status, 401);
    EXPECT_EQ(put(ns, "tt_guess", hello, "hello, ").status, 401);
    // The account's access token opens the other routes but not the gateway, which wants the
    // transfer token from the plan.
    EXPECT_EQ(put(ns, alice.access_token, hello, "hello, ").status, 401);
    // Seven bytes like the real block, so the length cannot give it away and the hash has to.
    auto mismatch = put(ns, plan.token, hello, "hello! ");
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.code(), "hash_mismatch");
    EXPECT_EQ(put(ns, plan.token, hello, "hello, ").status, 201);

    // Committing before every block arrived asks for the upload again.
    auto node_id = new_id().to_string();
    // `world` has not been put yet. The node id and the plan are used again below, so the refused
    // commit must leave neither of them spent.
    auto early = commit(alice, ns, plan, node_id, ns, "greeting.txt", std::nullopt, blocks);
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.code(), "retry_upload");
    EXPECT_EQ(put(ns, plan.token, world, "world").status, 201);
    // Asked again only to see that nothing is missing; the commit below still uses the first plan.
    EXPECT_TRUE(ask_missing(alice, ns, blocks).missing.empty());

    auto revision = new_id().to_string();
    // The revision id is fixed here because the repeated commit and the manifest request both need
    // it.
    auto committed = commit(alice, ns, plan, node_id, ns, "greeting.txt", std::nullopt, blocks, revision);
    ASSERT_EQ(committed.status, 201) << committed.body;
    auto node = committed.json();
    EXPECT_EQ(node["kind"], "file");
    EXPECT_EQ(node["revision"]["id"], revision);
    EXPECT_EQ(node["revision"]["size"], 19);
    EXPECT_EQ(node["revision"]["contentHash"], blake3_of(std::string("hello, worldhello, ")).to_hex());
    // The same commit again (its answer was lost) gets the same node.
    auto repeated = commit(alice, ns, plan, node_id, ns, "greeting.txt", std::nullopt, blocks, revision);
    EXPECT_EQ(repeated.status, 200);
    // An unchanged version, along with 200 in place of 201, shows that the repeat did not make a
    // second revision.
    EXPECT_EQ(repeated.json()["version"], node["version"]);

    // Download: manifest, then each block through the gateway with the manifest's token.
    auto manifest = send("GET", "/v1/namespaces/" + ns + "/revisions/" + revision + "/manifest?nodeId=" + node_id,
        alice.access_token);
    ASSERT_EQ(manifest.status, 200) << manifest.body;
    auto json = manifest.json();
    EXPECT_EQ(json["size"], 19);
    // Three entries, although two blocks are stored: the manifest keeps the repeat and the order,
    // so that a client gets the file by joining the blocks as listed.
    ASSERT_EQ(json["blocks"].size(), 3u);
    EXPECT_EQ(json["blocks"][1]["hash"], world);
    EXPECT_EQ(json["blocks"][1]["size"], 5);
    auto read_token = json["transferToken"].get<std::string>();
    auto fetched = send("GET", "/v1/blocks/" + ns + "/" + world, read_token);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "world");
    // A valid token does not help with a block that was not uploaded: the answer is 404.
    EXPECT_EQ(send("GET", "/v1/blocks/" + ns + "/" + blake3_of(std::string("nope")).to_hex(), read_token).status, 404);
    EXPECT_EQ(put(ns, read_token, world, "world").status, 403); // a download grant does not upload
    // The revision exists but belongs to another node than the one named here, the drive's root.
    EXPECT_EQ(send("GET", "/v1/namespaces/" + ns + "/revisions/" + revision + "/manifest?nodeId=" + ns,
                  alice.access_token).status, 404);
}

// The service checks a commit's blocks against its size and content hash, also when the content
// is one block (whose hash alone says what the bytes are).
TEST_F(ContentTest, CommitChecksSizeAndContentHashAgainstTheBlocks)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    std::string const one = "first block ";
    std::string const two = "second block";
    // Both blocks are stored before the cases run, so no case can fail for a missing upload and
    // the refusals come from the claims alone.
    auto plan = ask_missing(alice, ns, { one, two });
    ASSERT_EQ(put(ns, plan.token, blake3_of(one).to_hex(), one).status, 201);
    ASSERT_EQ(put(ns, plan.token, blake3_of(two).to_hex(), two).status, 201);

    // `code` is empty where the commit is expected to succeed, because an answer without an error
    // has no code.
    struct Case {
        char const* name;
        std::vector<std::string> blocks;
        int64_t size;
        std::string content_hash;
        int status;
        char const* code;
    };
    // Both blocks are 12 bytes long. Swapping them or naming the other's hash therefore keeps the
    // size right, and only the hash can be wrong; the size cases claim 13 for 12 bytes or 12 for
    // 24 and carry the right hash. Each refusal thus has one cause.
    std::vector<Case> const cases {
        { "one block", { one }, int64_t(one.size()), blake3_of(one).to_hex(), 201, "" },
        { "one block, another content's hash", { one }, int64_t(one.size()), blake3_of(two).to_hex(), 400, "hash_mismatch" },
        { "one block, its hash but a wrong size", { one }, int64_t(one.size()) + 1, blake3_of(one).to_hex(), 400, "size_mismatch" },
        { "two blocks", { one, two }, int64_t(one.size() + two.size()), blake3_of(one + two).to_hex(), 201, "" },
        { "two blocks, the first one's hash", { one, two }, int64_t(one.size() + two.size()), blake3_of(one).to_hex(), 400,
            "hash_mismatch" },
        { "two blocks in the other order", { two, one }, int64_t(one.size() + two.size()), blake3_of(one + two).to_hex(), 400,
            "hash_mismatch" },
        { "two blocks, a wrong size", { one, two }, int64_t(one.size()), blake3_of(one + two).to_hex(), 400, "size_mismatch" },
        { "no blocks", {}, 0, blake3_of(std::string()).to_hex(), 201, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name becomes the file's name, which keeps the accepted commits from colliding
        // on a name.
        auto answer = commit_claiming(alice, ns, plan, std::string(c.name) + ".bin", c.blocks, c.size, c.content_hash);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.code(), c.code);
    }
}

// A commit of many blocks reads and hashes them in batches on several threads: the order of the
// blocks still decides, and a stored block that was damaged is the service's fault, never
// reported as the client's wrong hash.
TEST_F(ContentTest, ACommitOfManyBlocksIsCheckedInOrderAndTellsDamageApart)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    std::vector<std::string> blocks;
    // Each block has its own number, letter and length, from 70,007 bytes up to 88,008, so a block
    // read in the wrong place changes the joined content.
    for (int index = 0; index < 19; ++index)
        blocks.push_back("block " + std::to_string(index) + std::string(70000 + 1000 * index, char('a' + index)));
    auto plan = ask_missing(alice, ns, blocks);
    for (auto const& block : blocks)
        ASSERT_EQ(put(ns, plan.token, blake3_of(block).to_hex(), block).status, 201);

    auto swapped = blocks;
    // Swapping two neighbours leaves the total size at 1,501,142 bytes, so the size check passes
    // and the hash must catch it.
    std::swap(swapped[9], swapped[10]);
    // Joined in the right order and used for both cases: the claims stay the same and only the
    // listed order varies.
    std::string content;
    for (auto const& block : blocks)
        content += block;
    struct Case {
        char const* name;
        // A reference, so the cases do not copy 1.5 MB each; `blocks` and `swapped` outlive them.
        std::vector<std::string> const& listed;
        int status;
        char const* code;
    };
    Case const cases[] = {
        { "in order", blocks, 201, "" },
        { "two blocks of one batch swapped", swapped, 400, "hash_mismatch" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = commit_claiming(alice, ns, plan, std::string(c.name) + ".bin", c.listed, int64_t(content.size()),
            blake3_of(content).to_hex());
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.code(), c.code);
    }

    // One byte of a stored block changed on the disk.
    std::string pack;
    {
        // The pack is read from the disk while the service keeps running on it. The blocks must
        // all have gone to the first pack for the search below to work.
        std::ifstream in(data_folder() / "blocks" / BlockStore::pack_name(1), std::ios::binary);
        pack.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A block's bytes lie unbroken in the pack, so its content can be searched for. The assertion
    // comes before the arithmetic, as npos + 5000 would be a meaningless place.
    auto at = pack.find(blocks[12]);
    ASSERT_NE(at, std::string::npos);
    {
        // Opened for reading and writing so that the file is not emptied, which plain output mode
        // would do. The inner scope closes the stream, and so flushes the byte, before the commit.
        std::fstream out(data_folder() / "blocks" / BlockStore::pack_name(1), std::ios::binary | std::ios::in | std::ios::out);
        // Block 12 is "block 12" followed by a run of 'm', so 5000 bytes in stands an 'm' and '#'
        // is a real change. The record's header, ahead of the bytes, stays whole.
        out.seekp(std::streamoff(at + 5000));
        out.put('#');
    }
    // The claims are honest and the blocks are still known to the service, so the commit gets as
    // far as reading them. A 4xx here would send the client looking for a mistake of its own.
    auto damaged = commit(alice, ns, plan, new_id().to_string(), ns, "damaged.bin", std::nullopt, blocks);
    EXPECT_GE(damaged.status, 500) << damaged.body;
    EXPECT_NE(damaged.code(), "hash_mismatch");
}

// Blocks stay downloadable when the service stops and starts again on its data folder, and
// blocks stored after the restart join them.
TEST_F(ContentTest, ContentSurvivesARestartOfTheService)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    // 3 MiB, next to a block of five bytes, so the file mixes a large and a tiny record.
    std::string const big(3 << 20, 'b');
    std::vector<std::string> const before { "small", big };
    auto first = upload_file(alice, ns, "before.bin", before);
    // The first restart makes the service store the second file in a reopened folder; the second
    // one makes it read both files from the disk's state.
    ASSERT_NO_FATAL_FAILURE(restart());
    auto second = upload_file(alice, ns, "after.bin", { "after the restart" });
    ASSERT_NO_FATAL_FAILURE(restart());

    // Takes a new manifest, and with it a new transfer token, for each file. The access token from
    // before the restarts still has to work.
    auto fetch_all = [&](Json const& node) {
        auto manifest = send("GET", "/v1/namespaces/" + ns + "/revisions/" + node["revision"]["id"].get<std::string>() + "/manifest",
            alice.access_token);
        EXPECT_EQ(manifest.status, 200) << manifest.body;
        auto json = manifest.json();
        std::string content;
        for (auto const& block : json["blocks"])
            content += send("GET", "/v1/blocks/" + ns + "/" + block["hash"].get<std::string>(), json["transferToken"].get<std::string>()).body;
        return content;
    };
    // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of content.
    EXPECT_TRUE(fetch_all(first) == "small" + big);
    EXPECT_EQ(fetch_all(second), "after the restart");
}

// A stored block counts for its own drive only, whether or not a commit has named it yet, and a
// service that stops keeps what it stored.
TEST_F(ContentTest, AStoredBlockIsHeldByItsDriveAloneBeforeAndAfterARestart)
{
    auto alice = sign_in("alice");
    auto bob = sign_in("bob");
    std::string const block = "stored, never committed";
    // The block is put but not committed, so all that ties it to the drive is the upload itself.
    auto plan = ask_missing(alice, alice.personal, { block });
    ASSERT_EQ(plan.missing.size(), 1u);
    ASSERT_EQ(put(alice.personal, plan.token, plan.missing[0], block).status, 201);

    // The same questions twice, with the restart at the end of the first round. Neither question
    // stores anything, so the second round starts from the same state.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before the restart" : "after the restart");
        EXPECT_TRUE(ask_missing(alice, alice.personal, { block }).missing.empty());
        // Bob is asked to upload bytes the service already has. An empty list would tell him that
        // somebody else stores that content.
        EXPECT_EQ(ask_missing(bob, bob.personal, { block }).missing.size(), 1u);
        if (round == 0)
            ASSERT_NO_FATAL_FAILURE(restart());
    }
}

// Grants handed out before a restart are gone after it, and the answers say so in the ways a
// client recovers from: the gateway answers 401, the commit "retry_upload"; asking again works.
TEST_F(ContentTest, GrantsFromBeforeARestartAreRefusedTheWayClientsRecoverFrom)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    std::string const block = "held across a restart";
    auto hash = blake3_of(block).to_hex();
    // Asked for before the restart and kept, to play a client that did not notice it.
    auto stale = ask_missing(alice, ns, { block });
    ASSERT_NO_FATAL_FAILURE(restart());

    EXPECT_EQ(put(ns, stale.token, hash, block).status, 401);
    // Asking again gives a token that works at once; the block counts as missing until this put.
    auto fresh = ask_missing(alice, ns, { block });
    ASSERT_EQ(put(ns, fresh.token, hash, block).status, 201);
    auto node = new_id().to_string();
    // The block is stored by now, so the refusal can come only from the old session, not from
    // missing content.
    auto refused = commit(alice, ns, stale, node, ns, "restart.txt", std::nullopt, { block });
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("retry_upload"), std::string::npos) << refused.body;
    // The same node id and name go through with the fresh session: the refusal left nothing
    // behind.
    EXPECT_EQ(commit(alice, ns, fresh, node, ns, "restart.txt", std::nullopt, { block }).status, 201);
}

// A node in the trash refuses a commit as stale, carrying the trashed node, so that an edit made
// before the deletion can bring it back.
TEST_F(ContentTest, ACommitToATrashedNodeIsStaleAndCarriesTheNode)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto file = upload_file(alice, ns, "notes.txt", { "v1" });
    auto id = file["id"].get<std::string>();
    auto first = file["revision"]["id"].get<std::string>();
    // The deletion names the version it saw, here the one from the upload's answer.
    ASSERT_EQ(send("DELETE", "/v1/namespaces/" + ns + "/nodes/" + id + "?ifVersion=" + std::to_string(file["version"].get<int64_t>()),
                  alice.access_token)
                  .status,
        204);

    auto plan = ask_missing(alice, ns, { "v2" });
    ASSERT_EQ(put(ns, plan.token, blake3_of(std::string("v2")).to_hex(), "v2").status, 201);
    // `first` is still the file's latest revision, so the base itself is right; it is the trash
    // that makes the commit stale. The answer's node, with trashedAt set, tells a client this case
    // from an ordinary edit conflict.
    auto refused = commit(alice, ns, plan, id, ns, "notes.txt", first, { "v2" });
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.code(), "stale_base");
    EXPECT_EQ(refused.json()["current"]["id"], id);
    EXPECT_FALSE(refused.json()["current"]["trashedAt"].is_null());
}

TEST_F(ContentTest, CommitNeedsTheCurrentRevisionAsItsBase)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto file = upload_file(alice, ns, "notes.txt", { "v1" });
    auto id = file["id"].get<std::string>();
    auto first = file["revision"]["id"].get<std::string>();

    auto plan = ask_missing(alice, ns, { "v2" });
    ASSERT_EQ(put(ns, plan.token, blake3_of(std::string("v2")).to_hex(), "v2").status, 201);
    // New content for an existing node answers 200 where a new file answers 201, and takes the
    // version from 1 to 2.
    auto second = commit(alice, ns, plan, id, ns, "notes.txt", first, { "v2" });
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.json()["version"], 2);

    // Another device still based on the first revision is told its base is stale.
    auto stale = commit(alice, ns, plan, id, ns, "notes.txt", first, { "v2" });
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.code(), "stale_base");
    // The refusal carries the current node, so the client learns which revision won without
    // another request.
    EXPECT_EQ(stale.json()["current"]["revision"]["id"], second.json()["revision"]["id"]);
    // Leaving out the base for a node that exists is refused as well; otherwise a client could
    // overwrite content it has not seen.
    auto no_base = commit(alice, ns, plan, id, ns, "notes.txt", std::nullopt, { "v2" });
    EXPECT_EQ(no_base.code(), "stale_base");

    // A new file cannot take a name in use; a base for a node the service never had is 404.
    auto taken = commit(alice, ns, plan, new_id().to_string(), ns, "notes.txt", std::nullopt, { "v2" });
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.code(), "name_taken");
    EXPECT_EQ(commit(alice, ns, plan, new_id().to_string(), ns, "x.txt", first, { "v2" }).status, 404);

    auto unknown_session = plan;
    // All the rest of the plan is real and the block is stored, so the unknown session alone leads
    // to the answer.
    unknown_session.session = new_id().to_string();
    EXPECT_EQ(commit(alice, ns, unknown_session, new_id().to_string(), ns, "y.txt", std::nullopt, { "v2" }).code(), "retry_upload");

    // The feed carries the content changes.
    auto changes = send("GET", "/v1/namespaces/" + ns + "/changes?cursor=0", alice.access_token).json()["changes"];
    // The root, the upload and the one accepted update. The refused commits above must not show up
    // here.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0]["node"]["id"], ns); // a drive's feed starts with its root
    EXPECT_EQ(changes[1]["op"], "create");
    EXPECT_EQ(changes[2]["op"], "update");
    EXPECT_EQ(changes[2]["node"]["revision"]["id"], second.json()["revision"]["id"]);
}

TEST_F(ContentTest, ConflictCopiesAreListed)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto original = upload_file(alice, ns, "plan.txt", { "mine" });
    // The copy is an ordinary upload of a new file; the conflictOf field is what links it to the
    // original.
    auto plan = ask_missing(alice, ns, { "theirs" });
    ASSERT_EQ(put(ns, plan.token, blake3_of(std::string("theirs")).to_hex(), "theirs").status, 201);
    auto copy_id = new_id().to_string();
    auto copy = commit(alice, ns, plan, copy_id, ns, "plan (conflicted copy).txt", std::nullopt, { "theirs" },
        new_id().to_string(), OrderedJson { { "nodeId", original["id"] }, { "reason", "edit" } });
    ASSERT_EQ(copy.status, 201) << copy.body;
    auto conflicts = send("GET", "/v1/namespaces/" + ns + "/conflicts", alice.access_token).json()["items"];
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["originalId"], original["id"]);
    // The copy is listed with the id the client chose for it.
    EXPECT_EQ(conflicts[0]["copy"]["id"], copy_id);

    // Name, node and revision are all new, so the unknown reason is the only thing to refuse.
    auto bad_reason = commit(alice, ns, plan, new_id().to_string(), ns, "other.txt", std::nullopt, { "theirs" },
        new_id().to_string(), OrderedJson { { "nodeId", original["id"] }, { "reason", "taste" } });
    EXPECT_EQ(bad_reason.status, 400);
}

TEST_F(ContentTest, QuotaRefusesACommitThatDoesNotFit)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    // Set through the development route, which takes no access token here. Ten bytes are small
    // enough to reach with two tiny files.
    ASSERT_EQ(send("POST", "/v1/dev/namespaces/" + ns + "/quota", "", "{\"bytes\":10}").status, 204);
    auto small = upload_file(alice, ns, "small.txt", { "123456" });
    auto plan = ask_missing(alice, ns, { "12345" });
    ASSERT_EQ(put(ns, plan.token, blake3_of(std::string("12345")).to_hex(), "12345").status, 201);
    // 6 bytes used and 5 more make 11, over the limit of 10. The put before it was accepted: the
    // quota speaks up at the commit.
    auto full = commit(alice, ns, plan, new_id().to_string(), ns, "more.txt", std::nullopt, { "12345" });
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.code(), "quota_exceeded");
    // Replacing content counts only the difference.
    auto replaced = commit(alice, ns, plan, small["id"], ns, "small.txt", small["revision"]["id"].get<std::string>(), { "12345" });
    EXPECT_EQ(replaced.status, 200) << replaced.body;
    // Null lifts the limit, and the file refused above then goes in with the same plan.
    ASSERT_EQ(send("POST", "/v1/dev/namespaces/" + ns + "/quota", "", "{\"bytes\":null}").status, 204);
    EXPECT_EQ(commit(alice, ns, plan, new_id().to_string(), ns, "more.txt", std::nullopt, { "12345" }).status, 201);
}

TEST_F(ContentTest, FaultsAnswerWithTheChosenStatusForTheChosenCount)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto changes = "/v1/namespaces/" + ns + "/changes";
    // One request is let through and the next two fail, so four equal requests must answer 200,
    // 503, 503, 200.
    auto added = send("POST", "/v1/dev/faults", "",
        "{\"method\":\"GET\",\"path\":\"" + changes + "\",\"status\":503,\"code\":\"maintenance\",\"skip\":1,\"times\":2}");
    ASSERT_EQ(added.status, 201) << added.body;

    EXPECT_EQ(send("GET", changes + "?cursor=0", alice.access_token).status, 200); // skipped
    for (int i = 0; i < 2; ++i) {
        auto refused = send("GET", changes + "?cursor=0", alice.access_token);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.code(), "maintenance");
    }
    EXPECT_EQ(send("GET", changes + "?cursor=0", alice.access_token).status, 200);

    // Without a count the fault stays until it is deleted, and without a code the answer names the
    // general one. No method is given either, and GET is hit.
    ASSERT_EQ(send("POST", "/v1/dev/faults", "", R"({"path":"/v1/namespaces","status":500})").status, 201);
    auto failing = send("GET", "/v1/namespaces", alice.access_token);
    EXPECT_EQ(failing.status, 500);
    EXPECT_EQ(failing.code(), "internal_server_error");
    EXPECT_EQ(send("GET", "/v1/namespaces", alice.access_token).status, 500);
    // Removes the faults; the request after it shows that the service works again.
    ASSERT_EQ(send("DELETE", "/v1/dev/faults").status, 204);
    EXPECT_EQ(send("GET", "/v1/namespaces", alice.access_token).status, 200);

    // A delayed answer is still the real answer.
    ASSERT_EQ(send("POST", "/v1/dev/faults", "", R"({"path":"/v1/me","latencyMs":50,"times":1})").status, 201);
    auto slow = send("GET", "/v1/me", alice.access_token);
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.text("id"), alice.user_id);

    // A path without a leading slash, a count of zero and a status below 100 are each turned down
    // when the fault is added, not when a request meets it.
    EXPECT_EQ(send("POST", "/v1/dev/faults", "", R"({"path":"nope","status":500})").status, 400);
    EXPECT_EQ(send("POST", "/v1/dev/faults", "", R"({"path":"/v1/","times":0})").status, 400);
    EXPECT_EQ(send("POST", "/v1/dev/faults", "", R"({"path":"/v1/","status":99})").status, 400);
}

TEST_F(ContentTest, ACutBodyEndsTheExchangeWithoutAnAnswer)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    upload_file(alice, ns, "data.bin", { std::string(1000, 'x') });
    auto hash = blake3_of(std::string(1000, 'x')).to_hex();
    auto manifest = send("GET", "/v1/namespaces/" + ns + "/snapshot", alice.access_token).json();
    // Counts on the uploaded file being the second item of the snapshot; uploading something else
    // first would shift it.
    auto revision = manifest["items"][1]["revision"]["id"].get<std::string>();
    auto token = send("GET", "/v1/namespaces/" + ns + "/revisions/" + revision + "/manifest", alice.access_token)
                     .json()["transferToken"].get<std::string>();

    // The path is only the beginning of the block's address and still matches it. The token was
    // fetched beforehand, and the fault applies to one request.
    ASSERT_EQ(send("POST", "/v1/dev/faults", "",
                  "{\"method\":\"GET\",\"path\":\"/v1/blocks/\",\"cutAfterBytes\":100,\"times\":1}").status, 201);
    // A client of its own, since the exchange is meant to fail: httplib's result then holds no
    // response, and there is no status to look at.
    httplib::Client client("127.0.0.1", port());
    auto cut = client.Get("/v1/blocks/" + ns + "/" + hash, httplib::Headers { { "Authorization", "Bearer " + token } });
    EXPECT_FALSE(cut) << "a cut body must not read as a complete answer";

    // The fault was used up by the cut request, so the same block with the same token now arrives
    // whole.
    auto whole = send("GET", "/v1/blocks/" + ns + "/" + hash, token);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, std::string(1000, 'x'));
}

// The folder listing for choosing what syncs counts every live file below each folder, however
// deep, and pages like the other listings.
TEST_F(ContentTest, FolderListingCountsTheBytesBelowEachFolder)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    // Returns just the id, which the client chooses itself and which is all the listing needs.
    auto make_folder = [&](std::string const& parent, std::string const& name) {
        auto id = new_id().to_string();
        auto made = send("POST", "/v1/namespaces/" + ns + "/folders", alice.access_token,
            "{\"id\":\"" + id + "\",\"parentId\":\"" + parent + "\",\"name\":\"" + name + "\"}");
        EXPECT_EQ(made.status, 201) << made.body;
        return id;
    };
    // Unlike upload_file this can commit into a folder. There is a single block, so any missing
    // hash is that of `bytes`.
    auto put_file = [&](std::string const& parent, std::string const& name, std::string const& bytes) {
        auto plan = ask_missing(alice, ns, { bytes });
        for (auto const& hash : plan.missing)
            EXPECT_EQ(put(ns, plan.token, hash, bytes).status, 201);
        auto committed = commit(alice, ns, plan, new_id().to_string(), parent, name, std::nullopt, { bytes });
        EXPECT_EQ(committed.status, 201) << committed.body;
        return committed.json();
    };
    // The tree: 5 bytes at the top, 7 in Docs, 11 in Docs/Deep, nothing in Empty. Docs must
    // therefore count 7 + 11 = 18 and the whole drive 23.
    auto docs = make_folder(ns, "Docs");
    auto deep = make_folder(docs, "Deep");
    auto empty = make_folder(ns, "Empty");
    put_file(ns, "top.txt", std::string(5, 't'));
    put_file(docs, "a.txt", std::string(7, 'a'));
    put_file(deep, "b.txt", std::string(11, 'b'));
    // A thousand bytes that go to the trash right away: if trashed files were counted, each total
    // above them would be off by 1000.
    auto gone = put_file(deep, "gone.txt", std::string(1000, 'g'));
    ASSERT_EQ(send("DELETE", "/v1/namespaces/" + ns + "/nodes/" + gone["id"].get<std::string>() + "?ifVersion=1",
                  alice.access_token).status, 204);

    auto listing = [&](std::string const& folder, std::string const& query) {
        auto answer = send("GET", "/v1/namespaces/" + ns + "/nodes/" + folder + "/folders" + query, alice.access_token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json();
    };
    // Collected by folder id, so the test does not depend on which folder comes on which page.
    std::map<std::string, std::pair<int64_t, bool>> seen;
    std::string token;
    int pages = 0;
    do {
        // One folder a page forces the listing to be split; the token is added from the second
        // request on.
        auto page = listing(ns, "?limit=1" + (token.empty() ? "" : "&pageToken=" + token));
        // The size covers the whole drive and is the same on each page, not just the part the page
        // shows.
        EXPECT_EQ(page["size"], 5 + 7 + 11);
        ASSERT_EQ(page["folders"].size(), 1u);
        auto const& item = page["folders"][0];
        seen[item["id"].get<std::string>()] = { item["size"].get<int64_t>(), item["hasFolders"].get<bool>() };
        // The last page has no token, which ends the loop. The limit of five pages stops it should
        // the service keep handing out tokens.
        token = page.contains("nextPageToken") ? page["nextPageToken"].get<std::string>() : "";
        ++pages;
    } while (!token.empty() && pages < 5);
    // Docs and Empty. Deep is not a page of its own because only the folders directly inside are
    // listed; it shows up as the `true` beside Docs' 18 bytes.
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(seen, (std::map<std::string, std::pair<int64_t, bool>> { { docs, { 18, true } }, { empty, { 0, false } } }));

    // One level down, Docs reports the same 18 bytes for itself that its parent's listing gave.
    auto inner = listing(docs, "");
    EXPECT_EQ(inner["size"], 18);
    ASSERT_EQ(inner["folders"].size(), 1u);
    EXPECT_EQ(inner["folders"][0]["id"], deep);
    EXPECT_EQ(inner["folders"][0]["size"], 11);
    EXPECT_FALSE(inner.contains("nextPageToken"));

    // A file is no folder to list, and another user's drive is not readable.
    auto file = put_file(ns, "plain.txt", "x");
    EXPECT_EQ(send("GET", "/v1/namespaces/" + ns + "/nodes/" + file["id"].get<std::string>() + "/folders", alice.access_token).status, 404);
    auto bob = sign_in("bob");
    // Asks only that it is not a success, and leaves the exact refusal open.
    EXPECT_NE(send("GET", "/v1/namespaces/" + ns + "/nodes/" + ns + "/folders", bob.access_token).status, 200);
}

// The conflicts list and its three resolutions, on copies the development control makes.
class ConflictResolveTest : public ContentTest {
protected:
    // The service makes the copy itself, so no upload is needed. The device is left out of the
    // request when empty, which the tests use for a copy of unknown origin.
    Json make_conflict(std::string const& ns, std::string const& original_id, std::string const& device = "")
    {
        OrderedJson body { { "originalId", original_id } };
        if (!device.empty())
            body["deviceId"] = device;
        auto answer = send("POST", "/v1/dev/namespaces/" + ns + "/conflicts", "", write_json(body));
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.json();
    }

    Json conflicts(Session const& session, std::string const& ns)
    {
        return send("GET", "/v1/namespaces/" + ns + "/conflicts", session.access_token).json()["items"];
    }

    // The choice is pasted into the JSON as it is, so it must not contain quotes or backslashes.
    Answer resolve(Session const& session, std::string const& ns, std::string const& id, std::string const& choice)
    {
        return send("POST", "/v1/namespaces/" + ns + "/conflicts/" + id + "/resolve", session.access_token,
            "{\"choice\":\"" + choice + "\"}");
    }

    // Also used on trashed nodes, whose trashedAt the callers look at.
    Json node(Session const& session, std::string const& ns, std::string const& id)
    {
        return send("GET", "/v1/namespaces/" + ns + "/nodes/" + id, session.access_token).json();
    }
};

TEST_F(ConflictResolveTest, TheListCarriesBothVersionsAndWhereTheCopyCameFrom)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto original = upload_file(alice, ns, "plan.txt", { "mine" });
    auto made = make_conflict(ns, original["id"], alice.device_id);
    // The mark goes before the extension, so the copy keeps its file type.
    EXPECT_EQ(made["copy"]["name"], "plan (conflicted copy).txt");
    auto items = conflicts(alice, ns);
    ASSERT_EQ(items.size(), 1u);
    auto const& item = items[0];
    EXPECT_EQ(item["id"], made["id"]);
    EXPECT_EQ(item["originalId"], original["id"]);
    EXPECT_EQ(item["reason"], "edit");
    EXPECT_FALSE(item["device"]["name"].get<std::string>().empty());
    EXPECT_EQ(item["createdBy"]["displayName"], "alice");
    EXPECT_EQ(item["original"]["id"], original["id"]);
    // The four bytes of "mine": the copy has the original's content.
    EXPECT_EQ(item["copy"]["revision"]["size"], 4);
    EXPECT_TRUE(item["createdAt"].is_string());

    // Without a device the copy's origin is unknown, not made up.
    auto other = upload_file(alice, ns, "notes.txt", { "n" });
    // A different file, so this conflict is separate from the one above.
    auto anonymous = make_conflict(ns, other["id"]);
    EXPECT_TRUE(anonymous["device"].is_null());
    EXPECT_TRUE(anonymous["createdBy"].is_null());
}

TEST_F(ConflictResolveTest, EachChoiceLeavesTheDriveAsItSays)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    // What should hold afterwards: whether the copy is in the trash, and whether the original
    // received a new revision from it.
    struct Case {
        std::string choice;
        bool copy_trashed;
        bool original_takes_copy;
    };
    // "keep_mine" gives the original the copy's content and trashes the copy, "keep_theirs" only
    // trashes the copy, and "keep_both" leaves the two files alone.
    for (auto const& [choice, copy_trashed, original_takes_copy] : { Case { "keep_mine", true, true },
             Case { "keep_theirs", true, false }, Case { "keep_both", false, false } }) {
        SCOPED_TRACE(choice);
        // A file of its own for each choice, as the drive is shared by the rounds.
        auto original = upload_file(alice, ns, choice + ".txt", { "theirs-" + choice });
        auto made = make_conflict(ns, original["id"], alice.device_id);
        auto copy_id = made["copy"]["id"].get<std::string>();
        auto copy_hash = made["copy"]["revision"]["contentHash"];
        auto answer = resolve(alice, ns, made["id"], choice);
        ASSERT_EQ(answer.status, 200) << answer.body;
        // Holds in each round because the conflicts of the earlier rounds are settled too.
        EXPECT_TRUE(conflicts(alice, ns).empty());
        // A null trashedAt means the node is live, so the negation reads "is in the trash".
        EXPECT_EQ(!node(alice, ns, copy_id)["trashedAt"].is_null(), copy_trashed);
        auto after = node(alice, ns, original["id"]);
        EXPECT_TRUE(after["trashedAt"].is_null());
        // The revision id tells whether the original was rewritten. The content hash could not,
        // being the same before and after.
        EXPECT_EQ(after["revision"]["id"] != original["revision"]["id"], original_takes_copy);
        EXPECT_EQ(after["revision"]["contentHash"], copy_hash); // the copy was made of the same bytes
        // A second answer to a settled conflict finds nothing to settle.
        EXPECT_EQ(resolve(alice, ns, made["id"], choice).status, 404);
    }
}

TEST_F(ConflictResolveTest, RefusesWhatItCannotDo)
{
    auto alice = sign_in("alice");
    auto bob = sign_in("bob");
    auto ns = alice.personal;
    auto original = upload_file(alice, ns, "plan.txt", { "mine" });
    auto made = make_conflict(ns, original["id"]);
    std::string id = made["id"];

    EXPECT_EQ(resolve(alice, ns, id, "keep_everything").status, 400);
    // Valid JSON, but an array where an object with a choice is expected.
    EXPECT_EQ(send("POST", "/v1/namespaces/" + ns + "/conflicts/" + id + "/resolve", alice.access_token, "[]").status, 400);
    EXPECT_EQ(resolve(alice, ns, new_id().to_string(), "keep_both").status, 404);
    // The id is part of the address, so ".." must be handled as an unknown id and not climb to
    // another route.
    EXPECT_EQ(resolve(alice, ns, "..", "keep_both").status, 404);
    EXPECT_EQ(resolve(bob, ns, id, "keep_mine").status, 404); // a stranger does not learn the drive exists

    // With the original gone only "keep both" is left; the conflict stays until then.
    auto trashed = send("DELETE", "/v1/namespaces/" + ns + "/nodes/" + original["id"].get<std::string>() + "?ifVersion="
            + std::to_string(original["version"].get<int64_t>()), alice.access_token);
    ASSERT_EQ(trashed.status, 204) << trashed.body;
    auto items = conflicts(alice, ns);
    ASSERT_EQ(items.size(), 1u);
    // The trashed original is given as null, which tells a client that there is nothing left to
    // choose between.
    EXPECT_TRUE(items[0]["original"].is_null());
    // Both choices need the original. Refusing them must keep the conflict open, or the
    // "keep_both" below would find nothing.
    EXPECT_EQ(resolve(alice, ns, id, "keep_mine").status, 409);
    EXPECT_EQ(resolve(alice, ns, id, "keep_theirs").status, 409);
    EXPECT_EQ(resolve(alice, ns, id, "keep_both").status, 200);

    // The control only copies live files.
    auto folder = make_folder(alice, ns, ns, "Folder");
    // The id exists and is live, so the refusal is about the node being a folder.
    EXPECT_EQ(send("POST", "/v1/dev/namespaces/" + ns + "/conflicts", "", "{\"originalId\":\"" + folder["id"].get<std::string>() + "\"}").status, 400);
}

}
}

namespace drive::dev::test {
namespace {

// The little-endian number of `width` bytes at `at`.
uint32_t read_le(std::string const& bytes, size_t at, int width)
{
    // At most four bytes fit. Going from the last byte to the first puts the highest one on top:
    // 50 4b 03 04 gives 0x04034b50. The cast to uint8_t keeps a byte above 127 from spreading its
    // sign over the upper bits.
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | uint8_t(bytes[at + size_t(i)]);
    return value;
}

TEST(ZipWriterTest, WritesStoredEntriesWithTheirChecksumsAndADirectory)
{
    // The published check value of CRC-32 for these nine digits.
    EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32_of(""), 0u);
    ZipWriter zip;
    zip.add("a.txt", "hello");
    // An empty entry goes through the same path and must still be counted in the directory.
    zip.add("folder/b.txt", "");
    auto bytes = zip.finish();
    // The positions below are those of the zip format. A local header opens the archive, with the
    // content's checksum 14 bytes in.
    EXPECT_EQ(read_le(bytes, 0, 4), 0x04034b50u);
    EXPECT_EQ(read_le(bytes, 14, 4), crc32_of("hello"));
    // The fixed header is 30 bytes long, then come the name and, with no extra field between, the
    // content as it is: 5 + 5 bytes.
    EXPECT_EQ(bytes.substr(30, 10), "a.txthello");
    // Without a comment the closing record is 22 bytes long, so it can be found from the end.
    auto end = bytes.size() - 22;
    EXPECT_EQ(read_le(bytes, end, 4), 0x06054b50u);
    EXPECT_EQ(read_le(bytes, end + 10, 2), 2u);
    auto directory = read_le(bytes, end + 16, 4);
    EXPECT_EQ(read_le(bytes, directory, 4), 0x02014b50u);
    // The closing record holds the directory's size at 12 and its start at 16. Their sum must land
    // exactly on the closing record, or readers would look for entries in the wrong place.
    EXPECT_EQ(directory + read_le(bytes, end + 12, 4), end);
    // 5 GiB is more than the format's 32-bit sizes can hold (4,294,967,295), so such an archive
    // has to be turned down beforehand.
    EXPECT_FALSE(ZipWriter::fits(1, 5ull << 30));
}

TEST_F(ContentTest, AnArchiveHoldsTheChosenItemsOnceAndOnlyForItsToken)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto folder = make_folder(alice, ns, ns, "Reports")["id"].get<std::string>();
    std::string one = "first file", two = "second file";
    // One plan serves both commits; the second file lists both blocks, in the order opposite to
    // their upload.
    auto plan = ask_missing(alice, ns, { one, two });
    for (auto const* block : { &one, &two })
        ASSERT_EQ(put(ns, plan.token, blake3_of(*block).to_hex(), *block).status, 201);
    ASSERT_EQ(commit(alice, ns, plan, new_id().to_string(), folder, "one.txt", std::nullopt, { one }).status, 201);
    auto top = commit(alice, ns, plan, new_id().to_string(), ns, "two.txt", std::nullopt, { two, one });
    ASSERT_EQ(top.status, 201) << top.body;

    // A folder and a file together: the folder has to bring its content along, the file stands at
    // the archive's top.
    auto prepared = send("POST", "/v1/namespaces/" + ns + "/archives", alice.access_token,
        "{\"nodeIds\":[\"" + folder + "\",\"" + top.text("id") + "\"],\"name\":\"Q3\"}");
    ASSERT_EQ(prepared.status, 200) << prepared.body;
    EXPECT_EQ(prepared.json()["infectedSkipped"], 0);
    auto url = prepared.text("url");
    ASSERT_TRUE(url.ends_with("/v1/archives")) << url;
    httplib::Client client("127.0.0.1", port());
    // Sent as a form, without an access token: the token in the body is all that authorises the
    // download.
    auto zip = client.Post("/v1/archives", "token=" + prepared.text("token"), "application/x-www-form-urlencoded");
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->status, 200);
    EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(zip->get_header_value("Content-Disposition"), "attachment; filename=\"Q3.zip\"");
    // Entries are stored uncompressed, so the name is followed directly by the content and a plain
    // search checks both. The folder's name is part of the path.
    EXPECT_NE(zip->body.find("Reports/one.txtfirst file"), std::string::npos);
    // Two blocks joined in the revision's order, second before first.
    EXPECT_NE(zip->body.find("two.txtsecond filefirst file"), std::string::npos);
    // The token is spent, and a stranger's drive or item is refused.
    EXPECT_EQ(client.Post("/v1/archives", "token=" + prepared.text("token"), "application/x-www-form-urlencoded")->status, 404);
    EXPECT_EQ(client.Post("/v1/archives", "", "application/x-www-form-urlencoded")->status, 404);
    auto bob = sign_in("bob");
    // The folder's id is real and Bob is signed in; what he lacks is access to the drive.
    EXPECT_NE(send("POST", "/v1/namespaces/" + ns + "/archives", bob.access_token, "{\"nodeIds\":[\"" + folder + "\"]}").status, 200);
    // An empty choice, an id that no node has, and the drive's root itself, which cannot be chosen
    // as an item.
    for (auto const& body : { std::string("{\"nodeIds\":[]}"), std::string("{\"nodeIds\":[\"") + new_id().to_string() + "\"]}", std::string("{\"nodeIds\":[\"") + ns + "\"]}" })
        EXPECT_NE(send("POST", "/v1/namespaces/" + ns + "/archives", alice.access_token, body).status, 200) << body;
}

}
}
