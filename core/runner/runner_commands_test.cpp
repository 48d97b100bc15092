// The runner's command handling and the execution order of a claimed batch, on a runner built
// over a real store; no service is reached.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "core/runner/sync_cycle.h"
#include "core/util/uuid.h"

namespace drive {
namespace {

// Answers each request with an offline error without opening a connection, so a real client can be
// built over it and no test depends on a service.
class Unreachable final : public HttpTransport {
public:
    Result<ApiResponse> send(ApiRequest) override { return fail(CoreError::offline("no network in this test")); }
};

// A fixed token keeps credentials from being what stops a request; a refresh fails as offline,
// like the transport.
class NoTokens final : public TokenSource {
public:
    Result<std::string> access_token() override { return std::string("token"); }
    Result<std::string> refresh(std::string const&) override { return fail(CoreError::offline("no network")); }
};

// Holds the far ends of what the runner listens to, the command sender and the drive's stop
// source. There is no runner thread: tests call the handling functions directly.
class RunnerCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pattern = (std::filesystem::temp_directory_path() / "runner-commands-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so afterwards the pattern holds the name of the
        // folder it made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_top = pattern;
        auto ns = new_id();
        auto store = Store::open(m_top / "state.db", StoreIdentity { "http://127.0.0.1:1", new_id(), ns });
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        auto [sender, receiver] = command_channel();
        // Kept in an optional so that a test can destroy the sender alone and so close the channel
        // under a living runner.
        m_sender.emplace(std::move(sender));
        RunnerConfig config;
        // Read the identity before the store is moved into the inputs below.
        config.identity = store->identity();
        config.store_path = m_top / "state.db";
        config.folder = m_top;
        config.device_name = "Test";
        config.timings.local_change_quiet = std::chrono::milliseconds(50);
        config.timings.local_change_window = std::chrono::milliseconds(200);
        auto api = ApiClient::create("http://127.0.0.1:1", std::make_shared<Unreachable>(), std::make_shared<NoTokens>());
        RunnerInputs inputs { std::move(config), std::move(*store), api, std::move(receiver),
            std::make_shared<std::atomic<int64_t>>(-1), std::make_shared<StatusCallback>(), m_stop.get_token(), false };
        m_runner = std::make_unique<Runner>(std::move(inputs));
    }
    void TearDown() override
    {
        // The runner owns the open store, whose database lies under m_top, so it goes before the
        // folder is removed.
        m_runner.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_top, ignored);
    }
    void queue(std::initializer_list<ControlCommand> commands)
    {
        for (auto command : commands)
            m_sender->send(command);
    }

    std::filesystem::path m_top;
    std::stop_source m_stop;
    std::optional<CommandSender> m_sender;
    std::unique_ptr<Runner> m_runner;
};

TEST_F(RunnerCommands, PauseDuringLocalChangeCollectionIsHandledAndTheRestDrained)
{
    auto& runner = *m_runner;
    // The flag starts out true, so without this the later check of it would prove nothing.
    runner.flags.dirty = false;
    queue({ ControlCommand::LocalChange, ControlCommand::LocalChange, ControlCommand::Pause, ControlCommand::Wake });
    EXPECT_TRUE(wait_for_command(runner, std::chrono::milliseconds(0)));
    EXPECT_TRUE(runner.flags.dirty);
    EXPECT_TRUE(runner.flags.paused_by_user);
    // Timeout here means the channel is empty but still open: the Wake queued behind the Pause was
    // taken too.
    EXPECT_EQ(runner.commands.try_receive().status, ReceiveStatus::Timeout);
}

TEST_F(RunnerCommands, StopEndsEvenFromADrainedCommand)
{
    auto& runner = *m_runner;
    // The Stop sits behind a Wake, so it is met while draining, and the wait must still return
    // false.
    queue({ ControlCommand::Wake, ControlCommand::Stop, ControlCommand::Resume });
    EXPECT_FALSE(wait_for_command(runner, std::chrono::milliseconds(0)));
    EXPECT_TRUE(runner.stopping());
}

// A Stop met between two ops is a state, not a message that can be consumed and lost: the next
// wait, however long, ends at once.
TEST_F(RunnerCommands, AStopDrainedBetweenOpsEndsTheNextWaitAtOnce)
{
    auto& runner = *m_runner;
    queue({ ControlCommand::Wake, ControlCommand::Stop });
    drain_commands(runner);
    EXPECT_TRUE(runner.stopping());
    // The ten-minute timeout far exceeds the 30 seconds allowed below, so an end within them comes
    // from the stop already recorded.
    auto waited = std::async(std::launch::async, [&] { return wait_for_command(runner, std::chrono::minutes(10)); });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(waited.get());
}

TEST_F(RunnerCommands, TheDrivesStopEndsAWaitAndCancelsTheRunnersRequests)
{
    auto& runner = *m_runner;
    EXPECT_FALSE(runner.api->cancel_token().stop_requested());
    auto waited = std::async(std::launch::async, [&] { return wait_for_command(runner, std::chrono::minutes(10)); });
    // Still waiting after 50 ms: a wait that returned at once by itself would fail here instead of
    // passing for one ended by the stop.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Fires the drive's source, not the runner's; the runner's forwarding callback passes it on to
    // its own stop, which its client's token follows.
    m_stop.request_stop();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    EXPECT_TRUE(runner.stopping());
    EXPECT_TRUE(runner.api->cancel_token().stop_requested());
}

TEST_F(RunnerCommands, AStopCommandCancelsTheRunnersRequestsToo)
{
    auto& runner = *m_runner;
    EXPECT_FALSE(handle_command(runner, ControlCommand::Stop));
    EXPECT_TRUE(runner.api->cancel_token().stop_requested());
    auto refused = runner.api->list_conflicts(runner.namespace_id());
    ASSERT_FALSE(refused);
    // The transport only ever answers offline, so Cancelled shows that the stop ended this
    // request.
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Cancelled));
}

TEST_F(RunnerCommands, ClosedChannelEndsTheRunner)
{
    auto& runner = *m_runner;
    // No Stop is sent, so the false below can come only from the closed channel.
    m_sender.reset();
    EXPECT_FALSE(wait_for_command(runner, std::chrono::milliseconds(1000)));
}

TEST_F(RunnerCommands, RetryAndResumeLiftBothBlocks)
{
    auto& runner = *m_runner;
    for (auto command : { ControlCommand::RetryRefresh, ControlCommand::Resume }) {
        runner.blocks.uploads.block(1, SyncReason::QuotaExceeded);
        runner.blocks.read_only.block(1, SyncReason::ReadOnly);
        // Set again on each pass, because the command before may have changed both flags.
        runner.flags.paused_by_user = true;
        runner.flags.force_refresh = false;
        EXPECT_TRUE(handle_command(runner, command));
        EXPECT_FALSE(runner.blocks.uploads.active());
        EXPECT_FALSE(runner.blocks.read_only.active());
        // Only Resume lifts the user's pause, and only RetryRefresh asks for the remote tree
        // again.
        EXPECT_EQ(runner.flags.paused_by_user, command == ControlCommand::RetryRefresh);
        EXPECT_EQ(runner.flags.force_refresh, command == ControlCommand::RetryRefresh);
    }
}

TEST_F(RunnerCommands, ProblemsKeepFiftyDroppingTheSmallestPath)
{
    auto& runner = *m_runner;
    for (int index = 0; index < 50; ++index)
        post_notice(runner, "b" + std::to_string(100 + index), "unreadable");
    // "Zed" sorts before "b100" yet stays: room is made among the paths already held, so b100 goes
    // and b101 to b149 remain beside it.
    post_notice(runner, "Zed", "x");
    EXPECT_EQ(runner.problems.size(), 50u);
    EXPECT_TRUE(runner.problems.contains("Zed"));
    post_notice(runner, "new", "y"); // "Zed" sorts first in byte order
    EXPECT_FALSE(runner.problems.contains("Zed"));
    // A path already present only gets its new message; dropping another one first would leave 49.
    post_notice(runner, "new", "z");
    EXPECT_EQ(runner.problems.size(), 50u);
    EXPECT_EQ(runner.problems.at("new").message, "z");
}

TEST(ClaimedOrder, ClassesThenDepth)
{
    EngineView view;
    view.root_id = new_id();
    // Each node enters the view with its parent, so that depth can be found by following parents
    // up to the root.
    auto add = [&](std::optional<Uuid> parent, std::string name, NodeKind kind) {
        NodeState node;
        node.id = new_id();
        node.parent_id = parent;
        node.name = std::move(name);
        node.kind = kind;
        view.local[node.id] = node;
        return node;
    };
    NodeState root;
    root.id = view.root_id;
    view.local[root.id] = root;
    auto top = add(view.root_id, "top", NodeKind::Folder);
    auto deep = add(top.id, "deep", NodeKind::File);
    auto file = add(view.root_id, "file", NodeKind::File);

    std::vector<PendingOp> batch;
    // The creation number doubles as a label that tells the two deletes apart in the expected
    // order.
    auto push = [&](Op op, int64_t created) { batch.push_back(PendingOp { new_id(), std::move(op), OpState::InFlight, 0, 0, {}, created, {}, false }); };
    push(ops::Upload { deep, std::nullopt }, 1);
    push(ops::DeleteRemote { top.id, 0 }, 2);
    push(ops::DeleteRemote { deep.id, 0 }, 3);
    push(ops::MarkSynced { file }, 4);
    push(ops::CreateRemote { top }, 5);
    sort_claimed_ops(view, batch);
    std::vector<std::string> order;
    for (auto const& op : batch)
        order.push_back(std::string(op_tag(op.op)) + ":" + std::to_string(op.created_at));
    // Deletes run deepest first: "deep" (3) lies inside "top" (2), so it goes first though queued
    // later. The folder's creation precedes the upload, although the upload was queued first.
    EXPECT_EQ(order, (std::vector<std::string> { "mark_synced:4", "delete_remote:3", "delete_remote:2", "create_remote:5", "upload:1" }));
}

}
}
