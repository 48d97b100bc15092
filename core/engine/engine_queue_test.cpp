/*
 * Drives the pending-op queue functions against a real store file and checks both what they return
 * and what they journal. Most tests seed a store, load it into an EngineScope and call one queue
 * function. Those that go through run() also commit the journal and compare the stored queue with
 * the scope's, so a change made in memory but not journalled fails the test. Two tables cover
 * queueing an op and ending or postponing one, and the remaining tests cover claiming, retry
 * times, key lookup and dropping.
 */
#include "tests/support/engine_test_support.h"

namespace drive::testing {
namespace {

// Every test here starts from the store file at m_path, and a table test removes that file before
// each row so that no op leaks from one row into the next.
class QueueTest : public EngineFixture {
protected:
    // Runs `work` on a scope of the store, commits its journal and checks that the store then
    // holds exactly the scope's queue. Returns the journal in words.
    std::vector<std::string> run(Store& store, std::function<void(EngineScope&)> const& work)
    {
        // Loaded without the trees, since the queue functions work on ops, pins and held nodes
        // alone.
        auto scope = scope_from_snapshot(store.load(false).value());
        work(scope);
        std::vector<PendingOp> expected;
        for (auto const& [op_id, op] : scope.ops)
            expected.push_back(op);
        // The words have to be taken here, because scope_into_changes moves the journal out of the
        // scope.
        auto words = journal(scope.changes);
        auto [changes, generation] = scope_into_changes(std::move(scope));
        // An empty journal is not applied, but the comparison below still runs, so a step that
        // altered scope.ops without journalling it is caught.
        if (!changes.empty()) {
            EXPECT_TRUE(store.apply(StoreCommit { std::move(changes), generation }).has_value());
        }
        auto stored = stored_ops(store);
        // scope.ops yields its entries in id order, so the stored list is sorted the same way
        // before the two are compared.
        std::sort(stored.begin(), stored.end(), [](auto const& a, auto const& b) { return a.id < b.id; });
        EXPECT_EQ(stored, expected);
        return words;
    }
};

// One row of the queueing table: what already sits on the node, which op id must come back and
// which changes must be journalled. The busy op is always op 1 and the twin always op 2.
struct QueueCase {
    char const* name;
    std::optional<OpState> busy; // an op on the node that is not pending (op 1)
    // Only read when busy is set: true seeds op 1 with the planned op itself, false with an upload
    // of the same node that compares unequal.
    bool busy_equal = false;
    int twin = 0; // 0: none; 1: equal pending op under the key; 2: equal and flagged; 3: different op (op 2)
    // As number() spells it: a seeded op by its number, and a freshly generated id as "new".
    std::string result;           // "1", "2" or "new"
    std::vector<std::string> words;
};

TEST_F(QueueTest, QueueOpFollowsTheTransitionTable)
{
    // The rows cover the branches of scope_queue_op_if with may_add set. For example, "busy
    // different, twin" seeds upload(7, 4) as busy and upload(7, 3) as pending: the planned
    // upload(7, 5) shares the twin's key, so op 2 is returned with its own op unchanged and
    // nothing is journalled.
    std::vector<QueueCase> cases = {
        { "busy equal, twin", OpState::InFlight, true, 3, "1", { "delete 2" } },
        { "busy equal, no twin", OpState::InFlight, true, 0, "1", {} },
        { "unresolved equal, twin", OpState::Unresolved, true, 3, "1", { "delete 2" } },
        { "busy different, twin", OpState::InFlight, false, 3, "2", {} },
        { "busy different, no twin", OpState::Unresolved, false, 0, "new", { "put new pending" } },
        { "no busy, equal twin", std::nullopt, false, 1, "2", {} },
        { "no busy, flagged twin", std::nullopt, false, 2, "2", { "put 2 pending" } },
        { "no busy, different twin", std::nullopt, false, 3, "new", { "delete 2", "put new pending" } },
        { "nothing queued", std::nullopt, false, 0, "new", { "put new pending" } },
    };
    // Node 7 is used throughout. Changing the second argument makes the op unequal but leaves its
    // key the same, which is what lets twin 3 be found by key and still differ.
    Op planned = upload(7, 5);
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // The previous row's store was closed at the end of its loop body, so the file can go and
        // this row starts with an empty queue.
        std::filesystem::remove(m_path);
        auto store = open_store();
        std::vector<PendingOp> seeded;
        if (test.busy)
            seeded.push_back(entry(1, test.busy_equal ? planned : upload(7, 4), *test.busy));
        if (test.twin) {
            auto twin = entry(2, test.twin == 3 ? upload(7, 3) : planned);
            // Kind 2 differs from kind 1 only in this flag, and queueing the same op again must
            // clear it, which costs one put.
            twin.needs_replan = test.twin == 2;
            seeded.push_back(twin);
        }
        seed(store, seeded);
        Uuid result;
        auto words = run(store, [&](EngineScope& scope) { result = scope_queue_op(scope, planned, 500); });
        EXPECT_EQ(number(result), test.result);
        EXPECT_EQ(words, test.words);
        // Only a new entry carries the planned op and the time passed in. Reused entries keep
        // their own times and attempts, so they are not checked here.
        if (test.result == "new") {
            auto stored = stored_ops(store);
            auto found = std::find_if(stored.begin(), stored.end(), [&](auto const& op) { return op.id == result; });
            ASSERT_NE(found, stored.end());
            EXPECT_EQ(found->op, planned);
            EXPECT_EQ(found->created_at, 500);
            // Equal to the creation time, so a new op is due at once.
            EXPECT_EQ(found->next_attempt_at, 500);
            EXPECT_EQ(found->attempts, 0u);
        }
    }
}

// The second call finds the first call's entry as an equal, unflagged twin, so it returns the same
// id and adds nothing to the journal; the later time 11 is dropped.
TEST_F(QueueTest, QueueingTwiceRecordsOnePut)
{
    auto store = open_store();
    Uuid first, second;
    auto words = run(store, [&](EngineScope& scope) {
        first = scope_queue_op(scope, upload(3), 10);
        second = scope_queue_op(scope, upload(3), 11);
    });
    EXPECT_EQ(first, second);
    EXPECT_EQ(words, (std::vector<std::string> { "put new pending" }));
}

// Drops the retry time that scope_fail_op returns, so that its result fits the Result<void>
// signature of StepCase::step while errors pass through.
Result<void> as_void(Result<int64_t> result)
{
    if (!result)
        return fail(result.error());
    return {};
}

// One row of the outcome table: op 1 starts in the given state with the given failure count, the
// step runs once, and the error kind and journal are compared.
struct StepCase {
    char const* name;
    OpState state;
    uint32_t attempts;
    bool twin; // a pending op with the same key (op 2) is queued too
    std::function<Result<void>(EngineScope&)> step;
    // Empty when the step must succeed. Every row that expects an error also expects an empty
    // journal, so a refused step must leave the queue alone.
    std::optional<CoreError::Kind> error;
    std::vector<std::string> words;
};

TEST_F(QueueTest, OutcomeStepsFollowTheTransitionTable)
{
    // entry(n, ...) gets the id 1000 + n, so this is op 1; id(1050) in the table matches no seeded
    // op.
    Uuid op1 = id(1001);
    // Deferring has three outcomes. With 2 earlier failures op 1 becomes unresolved even though a
    // twin waits; with no failures and a twin it is deleted, as the twin stands for the same work;
    // with neither it returns to pending. Completing op 1 deletes it and flags the twin for
    // replanning, because the twin was planned before that outcome.
    std::vector<StepCase> cases = {
        { "complete in flight", OpState::InFlight, 0, true, [&](EngineScope& s) { return scope_complete_op(s, op1); },
            std::nullopt, { "delete 1", "put 2 pending replan" } },
        { "complete pending", OpState::Pending, 0, false, [&](EngineScope& s) { return scope_complete_op(s, op1); },
            CoreError::Kind::InvalidValue, {} },
        { "complete unknown", OpState::InFlight, 0, false, [&](EngineScope& s) { return scope_complete_op(s, id(1050)); },
            CoreError::Kind::NotFound, {} },
        { "finish any state", OpState::Unresolved, 0, true, [&](EngineScope& s) { return scope_update_op(s, op1); },
            std::nullopt, { "delete 1", "put 2 pending replan" } },
        { "fail", OpState::InFlight, 0, false,
            [&](EngineScope& s) { return as_void(scope_fail_op(s, op1, "boom", 1000)); }, std::nullopt,
            { "put 1 unresolved" } },
        { "fail unresolved", OpState::Unresolved, 1, false,
            [&](EngineScope& s) { return as_void(scope_fail_op(s, op1, "boom", 1000)); },
            CoreError::Kind::InvalidValue, {} },
        { "defer after failures", OpState::InFlight, 2, true, [&](EngineScope& s) { return scope_defer_op(s, op1, 9000, "later"); },
            std::nullopt, { "put 1 unresolved" } },
        { "defer with newer twin", OpState::InFlight, 0, true, [&](EngineScope& s) { return scope_defer_op(s, op1, 9000, "later"); },
            std::nullopt, { "delete 1" } },
        { "defer alone", OpState::InFlight, 0, false, [&](EngineScope& s) { return scope_defer_op(s, op1, 9000, "later"); },
            std::nullopt, { "put 1 pending" } },
        { "unclaim", OpState::InFlight, 0, true, [&](EngineScope& s) { return scope_unclaim_all(s), Result<void> {}; },
            std::nullopt, { "put 1 unresolved" } },
        { "retry now", OpState::Unresolved, 3, false, [&](EngineScope& s) { return scope_retry_now(s, 50), Result<void> {}; },
            std::nullopt, { "put 1 unresolved", "put 2 pending" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove(m_path);
        auto store = open_store();
        // Due at 100, and the second op at 200. Retry now runs at 50, so both are still in the
        // future and both must be rewritten, each keeping its state.
        auto first = entry(1, upload(5), test.state, 100);
        first.attempts = test.attempts;
        std::vector<PendingOp> seeded { first };
        // The "retry now" row wants a second waiting op that is not yet due; others a same-key twin.
        if (test.twin || std::string(test.name) == "retry now")
            seeded.push_back(entry(2, upload(5, 2), OpState::Pending, 200));
        seed(store, seeded);
        // Kept outside the lambda because run() hands back only the journal.
        std::optional<CoreError> error;
        auto words = run(store, [&](EngineScope& scope) {
            auto outcome = test.step(scope);
            if (!outcome)
                error = outcome.error();
        });
        EXPECT_EQ(error.has_value(), test.error.has_value());
        // The kinds are compared only when both sides have one; a mismatch in presence was already
        // reported above.
        if (error && test.error) {
            EXPECT_EQ(error->kind(), *test.error);
        }
        EXPECT_EQ(words, test.words);
    }
}

// Callers see these texts, so both must carry the op's id: one for an op in the wrong state, one
// for an id that is not queued.
TEST_F(QueueTest, ErrorTextsNameTheOp)
{
    auto store = open_store();
    seed(store, { entry(1, upload(5)) });
    auto scope = scope_from_snapshot(store.load(false).value());
    EXPECT_EQ(scope_complete_op(scope, id(1001)).error().to_string().find("op " + id(1001).to_string() + " is not in flight")
            != std::string::npos,
        true);
    // Only op 1 is seeded, so id 1002 takes the not-found path.
    EXPECT_NE(scope_defer_op(scope, id(1002), 0, "x").error().to_string().find("pending op " + id(1002).to_string()),
        std::string::npos);
}

TEST_F(QueueTest, FailureBackOff)
{
    // The delay is 1000 ms doubled for each failure after the first and capped at one hour. Twelve
    // failures give 1000 * 2^11 = 2,048,000; thirteen would give 4,096,000 and are cut to
    // 3,600,000. Zero counts as one, and the largest count must not overflow on the way to the
    // cap.
    EXPECT_EQ(retry_delay_ms(0), 1000);
    EXPECT_EQ(retry_delay_ms(1), 1000);
    EXPECT_EQ(retry_delay_ms(2), 2000);
    EXPECT_EQ(retry_delay_ms(12), 2'048'000);
    EXPECT_EQ(retry_delay_ms(13), 3'600'000);
    EXPECT_EQ(retry_delay_ms(UINT32_MAX), 3'600'000);

    auto store = open_store();
    auto failed = entry(1, upload(5), OpState::InFlight);
    // Failing adds one before the delay is worked out, so 11 becomes 12 and the op is next due at
    // 10,000 + 2,048,000 = 2,058,000.
    failed.attempts = 11;
    seed(store, { failed });
    auto scope = scope_from_snapshot(store.load(false).value());
    EXPECT_EQ(scope_fail_op(scope, failed.id, "x", 10'000).value(), 10'000 + 2'048'000);
}

// Claiming walks the ops by due time and takes at most one per node. An unresolved op goes ahead
// of a pending one on its node, whatever their due times.
TEST_F(QueueTest, ClaimTakesOnePerNodeInDueOrder)
{
    auto store = open_store();
    auto late = entry(1, upload(5), OpState::Pending, 300);
    auto early = entry(2, move_local(5, "b"), OpState::Pending, 200);
    auto other = entry(3, upload(6), OpState::Pending, 250);
    // Due first of all at 100, but node 8 also has the unresolved op 5, so op 4 must wait and op 5
    // is claimed instead.
    auto blocked = entry(4, upload(8), OpState::Pending, 100);
    auto waiting = entry(5, move_local(8, "c"), OpState::Unresolved, 150);
    // Due at 5000, after the claim time of 1000.
    auto not_due = entry(6, upload(9), OpState::Pending, 5000);
    auto flagged = entry(7, upload(10), OpState::Pending, 100);
    // An op flagged for replanning is not claimed, although it is due and alone on its node.
    flagged.needs_replan = true;
    seed(store, { late, early, other, blocked, waiting, not_due, flagged });

    std::vector<PendingOp> claimed;
    auto words = run(store, [&](EngineScope& scope) { claimed = scope_claim_ops(scope, 1000, 10); });
    std::vector<std::string> order;
    for (auto const& op : claimed)
        order.push_back(number(op.id));
    // By due time: op 5 at 150, op 2 at 200, op 3 at 250. Op 1 at 300 loses node 5 to op 2.
    EXPECT_EQ(order, (std::vector<std::string> { "5", "2", "3" }));
    EXPECT_EQ(words, (std::vector<std::string> { "put 5 in_flight", "put 2 in_flight", "put 3 in_flight" }));
    EXPECT_EQ(claimed[0].claimed_at, 1000);

    // A limit of zero claims nothing and must not journal anything either.
    words = run(store, [&](EngineScope& scope) { claimed = scope_claim_ops(scope, 1000, 0); });
    EXPECT_TRUE(claimed.empty());
    EXPECT_TRUE(words.empty());
}

// A hold keeps the node's ops out of claiming and out of the retry time; otherwise a caller would
// be woken for work it may not take.
TEST_F(QueueTest, ClaimSkipsHeldNodes)
{
    auto store = open_store();
    seed(store, { entry(1, upload(5)) });
    ASSERT_TRUE(store.apply_intent(intents::HoldNode { id(5) }, 1).has_value());
    auto scope = scope_from_snapshot(store.load(false).value());
    EXPECT_TRUE(scope_claim_ops(scope, 1000, 10).empty());
    EXPECT_FALSE(scope_next_retry_at(scope).has_value());
}

TEST_F(QueueTest, NextRetryWaitsForTheBlockingOp)
{
    auto store = open_store();
    seed(store, { entry(1, upload(5), OpState::Pending, 100), entry(2, move_local(5, "x"), OpState::Unresolved, 7000),
                    entry(3, upload(6), OpState::InFlight, 50) });
    auto scope = scope_from_snapshot(store.load(false).value());
    // Op 1 is due at 100 but cannot run before the unresolved op 2 on its node, which is due at
    // 7000. Op 3 is already in flight, so its time of 50 does not count.
    EXPECT_EQ(scope_next_retry_at(scope), 7000);

    std::filesystem::remove(m_path);
    auto empty = open_store();
    auto none = scope_from_snapshot(empty.load(false).value());
    // An empty queue has no retry time at all, rather than a time of zero.
    EXPECT_FALSE(scope_next_retry_at(none).has_value());
}

// Ops 1 and 2 share node 1, so op 2 is passed over; op 3 then fills the limit of 2 and op 4 is not
// reached.
TEST_F(QueueTest, OpsMatchingTakesTheFirstOfEachNode)
{
    auto a1 = entry(1, upload(1));
    auto a2 = entry(2, move_local(1, "x"));
    auto b = entry(3, upload(2));
    auto c = entry(4, upload(3));
    std::set<Uuid> taken;
    auto chosen = scope_ops_matching({ &a1, &a2, &b, &c }, taken, 2);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].id, a1.id);
    EXPECT_EQ(chosen[1].id, b.id);
}

// The only op with this key is unresolved, and a lookup by key answers with pending ops alone.
TEST_F(QueueTest, FindByKeySkipsBusyOps)
{
    auto store = open_store();
    seed(store, { entry(1, upload(5), OpState::Unresolved) });
    auto scope = scope_from_snapshot(store.load(false).value());
    EXPECT_EQ(scope_find_op_by_key(scope, op_key(upload(5))), nullptr);
}

// Pending and unresolved ops of the node go, while one in flight stays because its work has
// already begun. Node 5 loses op 2 only, node 6 loses ops 3 and 4, and op 5 on node 7 is
// untouched.
TEST_F(QueueTest, DropNodeOpsKeepsInFlight)
{
    auto store = open_store();
    seed(store, { entry(1, upload(5), OpState::InFlight), entry(2, move_local(5, "x")), entry(3, upload(6), OpState::Unresolved),
                    entry(4, move_local(6, "y")), entry(5, upload(7)) });
    auto words = run(store, [&](EngineScope& scope) {
        EXPECT_EQ(scope_drop_node_ops(scope, id(5)), 1u);
        EXPECT_EQ(scope_drop_node_ops(scope, id(6)), 2u);
    });
    EXPECT_EQ(words, (std::vector<std::string> { "delete 2", "delete 3", "delete 4" }));
}

}
}
