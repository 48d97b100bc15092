// Ops planned by the engine and carried out by the executor against the development service,
// cycle after cycle, with the process "dying" between an op's work and the recording of its
// result: the restarted runner must converge without a half-written file or a duplicate.

#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/executor/executor.h"
#include "tests/support/transfer_test_support.h"
#include "core/scan/local_tree_scanner.h"
#include "core/util/time.h"

namespace drive::testing {
namespace {

class Cycle : public TransferTest {
protected:
    void SetUp() override
    {
        TransferTest::SetUp();
        if (HasFatalFailure())
            return;
        auto pattern = (std::filesystem::temp_directory_path() / "executor-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_store_folder = pattern;
        start_engine();
    }

    void TearDown() override
    {
        m_engine.reset();
        std::error_code ignored;
        if (!m_store_folder.empty())
            std::filesystem::remove_all(m_store_folder, ignored);
        TransferTest::TearDown();
    }

    // A fresh engine over the same store, as after a restart of the process.
    void start_engine()
    {
        m_engine.reset();
        auto store = must(Store::open(m_store_folder + "/state.db", StoreIdentity { base(), device.session.user_id, ns }), "store");
        m_engine = std::make_unique<Engine>(std::move(store), device.client, ConflictNameContext { "Test", "2026-01-01" });
        must(m_engine->refresh_snapshot(), "snapshot");
        must(m_engine->mark_in_flight_unresolved(), "unresolved");
    }

    // One sync cycle. `crash` is asked after each op ran; true ends the cycle before the op's
    // result is recorded. Returns whether the cycle crashed.
    bool cycle(std::function<bool(PendingOp const&)> const& crash = {})
    {
        auto& engine = *m_engine;
        // Time is not waited out here: whatever waits is due now.
        must(engine.retry_due_now(now_ms()), "retry");
        must(engine.pull_changes(), "pull");
        // Scanned as if a few seconds had passed, so nothing counts as still being written.
        auto scan = must(scan_local_tree_at(root(), ns, engine.view().index, (now_ms() + 10'000) * 1'000'000), "scan");
        must(engine.record_scan(scan.nodes, scan.index), "record scan");
        for (int pass = 0; pass < 8; ++pass) {
            must(engine.plan_and_queue(now_ms()), "plan");
            auto claimed = must(engine.claim_due_ops(now_ms(), 256), "claim");
            if (claimed.empty())
                break;
            for (auto const& op : claimed) {
                auto outcome = execute_op(context(), engine.view(), op);
                if (crash && crash(op))
                    return true;
                record(op, outcome);
            }
        }
        return false;
    }

    void record(PendingOp const& op, ExecOutcome const& outcome)
    {
        auto& engine = *m_engine;
        if (auto const* applied = std::get_if<Applied>(&outcome))
            must(engine.record_op_result(op.id, applied->write_set), "record");
        else if (auto const* completed = std::get_if<Completed>(&outcome))
            must(engine.complete_op(op.id, completed->write_set), "complete");
        else if (auto const* deferred = std::get_if<Deferred>(&outcome))
            must(engine.defer_op(op.id, now_ms() + int64_t(deferred->delay_ms), deferred->message), "defer");
        else
            must(engine.record_op_failure(op.id, std::get<Failed>(outcome).error.to_string(), now_ms()), "failure");
    }

    // Cycles until the queue is empty; fails the test after `limit` cycles.
    void settle(int limit = 6)
    {
        for (int round = 0; round < limit; ++round) {
            cycle();
            if (must(m_engine->list_pending_ops(), "queue").empty())
                return;
        }
        std::string left;
        for (auto const& op : must(m_engine->list_pending_ops(), "queue"))
            left += std::string(op_tag(op.op)) + " (" + op.last_error.value_or("") + ") ";
        ADD_FAILURE() << "no convergence; queued: " << left;
    }

    static bool is(PendingOp const& op, std::string_view tag) { return op_tag(op.op) == tag; }

    EngineView const& view() const { return m_engine->view(); }

    // The service's nodes under the root by name.
    std::vector<RemoteNode> service_children()
    {
        return must(device.client->list_children(ns, ns, std::nullopt, 100), "children").nodes;
    }

private:
    std::string m_store_folder;
    std::unique_ptr<Engine> m_engine;
};

TEST_F(Cycle, AnUploadCommittedBeforeTheCrashIsNotSentTwice)
{
    write("notes.txt", random_bytes(5000, 21));
    bool crashed = cycle([](PendingOp const& op) { return is(op, "create_remote"); });
    ASSERT_TRUE(crashed);
    start_engine();
    settle();
    auto children = service_children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].node.name, "notes.txt");
    EXPECT_EQ(children[0].node.content_hash, blake3_of(read("notes.txt")));
    EXPECT_EQ(view().synced.size(), 1u);
    EXPECT_EQ(top_names(), std::vector<std::string> { "notes.txt" });
}

TEST_F(Cycle, ADownloadRenamedBeforeTheCrashEndsSynced)
{
    write("r.txt", "first");
    settle();
    auto id = view().index.at("r.txt").id;
    auto current = service_children().at(0).node;
    // Another device edits the file.
    Content content { { "second, from elsewhere" } };
    auto& client = *device.client;
    auto plan = must(client.find_missing_blocks(ns, content.distinct(), id), "plan");
    for (auto const& hash : plan.missing)
        must(client.put_block(plan.gateway_url, plan.transfer_token, ns, hash, *content.block(hash)), "put");
    must(client.commit_revision(ns, content.commit(plan.upload_session_id, id, ns, "r.txt", current.revision_id)), "commit");

    ASSERT_TRUE(cycle([](PendingOp const& op) { return is(op, "download"); }));
    EXPECT_EQ(read("r.txt"), "second, from elsewhere");
    start_engine();
    settle();
    EXPECT_EQ(read("r.txt"), "second, from elsewhere");
    EXPECT_EQ(view().synced.at(id).content_hash, blake3_of("second, from elsewhere"));
    EXPECT_EQ(view().remote.at(id).revision_id, view().synced.at(id).revision_id);
    EXPECT_EQ(top_names(), std::vector<std::string> { "r.txt" });
}

TEST_F(Cycle, ACreatedLocalFileFromBeforeTheCrashIsAdopted)
{
    Content content { { "made on the service" } };
    auto& client = *device.client;
    auto id = new_id();
    auto plan = must(client.find_missing_blocks(ns, content.distinct(), ns), "plan");
    for (auto const& hash : plan.missing)
        must(client.put_block(plan.gateway_url, plan.transfer_token, ns, hash, *content.block(hash)), "put");
    must(client.commit_revision(ns, content.commit(plan.upload_session_id, id, ns, "s.txt", std::nullopt)), "commit");

    ASSERT_TRUE(cycle([](PendingOp const& op) { return is(op, "create_local"); }));
    EXPECT_EQ(read("s.txt"), "made on the service");
    start_engine();
    settle();
    EXPECT_EQ(read("s.txt"), "made on the service");
    EXPECT_EQ(view().index.at("s.txt").id, id);
    EXPECT_TRUE(view().synced.contains(id));
    EXPECT_EQ(service_children().size(), 1u);
    EXPECT_EQ(top_names(), std::vector<std::string> { "s.txt" });
}

}
}
