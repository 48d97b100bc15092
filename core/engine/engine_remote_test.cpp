// Remote tree upkeep against the development service over real HTTP on loopback.

#include <atomic>

#include "tests/support/api_test_support.h"
#include "core/api/desktop_transport.h"
#include "tests/support/engine_test_support.h"
#include "devservice/dev_service_fixture.h"

namespace drive::testing {
namespace {

// Passes requests to the real transport with small page sizes, so a handful of nodes spans
// several pages; can cut the change feed off after a number of requests, as a crash would.
class SmallPagesTransport final : public HttpTransport {
public:
    explicit SmallPagesTransport(std::shared_ptr<HttpTransport> inner)
        : m_inner(std::move(inner))
    {
    }

    // Rewrites the page size in the URL, counts feed requests, and either cuts the request off or
    // passes it on.
    Result<ApiResponse> send(ApiRequest request) override
    {
        // Must match the limits in engine_remote.cpp. With two items per page, the seven folders
        // of the resume test need four feed pages.
        for (std::string_view limit : { "limit=500", "limit=1000" }) {
            auto at = request.url.find(limit);
            if (at != std::string::npos)
                request.url.replace(at, limit.size(), "limit=2");
        }
        if (request.url.find("/changes?") != std::string::npos) {
            // Counted before the cut-off check, so with a limit of 2 the first two requests pass
            // and the third fails. Requests for other paths are neither counted nor cut.
            ++changes_requests;
            if (fail_changes_after >= 0 && changes_requests > fail_changes_after)
                return fail(CoreError::offline("cut off"));
        }
        return m_inner->send(std::move(request));
    }

    std::atomic<int> changes_requests = 0;
    // Negative means the feed is not cut off; zero would refuse the very first feed request.
    std::atomic<int> fail_changes_after = -1;

private:
    std::shared_ptr<HttpTransport> m_inner;
};

// Starts a development service for each test and signs in one user, whose personal namespace is
// the root of the tree under test.
class RemoteTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        m_service = DevServiceFixture_start();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // m_service without checking it.
        ASSERT_TRUE(m_service);
        auto session = m_service->sign_in("alice").value();
        m_namespace = m_service->personal_namespace("alice").value();
        // Every opening of the store passes this same identity of service address, user and
        // namespace.
        m_identity = StoreIdentity { m_service->base_url(), session.user_id, m_namespace };
        auto real = std::make_shared<DesktopTransport>(api_client().value());
        m_transport = std::make_shared<SmallPagesTransport>(real);
        m_api = ApiClient::create(m_service->base_url(), m_transport, std::make_shared<FakeTokens>(session.access_token));
    }

    // Turns a failed start into a null pointer, which SetUp can assert on.
    static std::unique_ptr<dev::DevServiceFixture> DevServiceFixture_start()
    {
        auto started = dev::DevServiceFixture::start();
        return started ? std::move(*started) : nullptr;
    }

    // Each call opens the store at the same path again, so a second engine sees only what the
    // first one committed, as after a restart.
    Engine make_engine()
    {
        return Engine(Store::open(m_path, m_identity).value(), m_api, ConflictNameContext { "Test", "2026-01-01" });
    }

    // Without a parent the folder goes directly under the namespace, whose id doubles as the root
    // folder's id.
    Uuid make_folder(std::string const& name, std::optional<Uuid> parent = std::nullopt)
    {
        Uuid folder = new_id();
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(m_api->create_folder(m_namespace, ApiCreateFolder { folder, parent.value_or(m_namespace), name }).has_value());
        return folder;
    }

    // These two open the file separately from the engine, so they show what was persisted and not
    // what the engine holds in memory.
    int64_t stored_cursor() { return Store::open(m_path, m_identity).value().load(false).value().cursor; }
    NodeMap stored_remote() { return Store::open(m_path, m_identity).value().load_tree(Tree::Remote).value(); }

    std::unique_ptr<dev::DevServiceFixture> m_service;
    Uuid m_namespace;
    StoreIdentity m_identity;
    std::shared_ptr<SmallPagesTransport> m_transport;
    std::shared_ptr<ApiClient> m_api;
};

TEST_F(RemoteTest, FreshStoreBootstrapsThenReadsTheFeedFromTheFirstPageCursor)
{
    // Five live folders at two per page force the snapshot across at least three pages.
    std::vector<Uuid> before;
    for (int n = 0; n < 5; ++n)
        before.push_back(make_folder("before" + std::to_string(n)));
    // Trashed before the bootstrap, so it must not turn up in the stored tree.
    Uuid trashed = make_folder("trashed");
    auto node = m_api->get_node(m_namespace, trashed).value();
    ASSERT_TRUE(m_api->trash_node(m_namespace, trashed, node.node.version).has_value());

    auto engine = make_engine();
    // The new store has no cursor, so the refresh leaves it at zero and the pull that follows has
    // to bootstrap.
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    auto summary = engine.pull_changes();
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_TRUE(summary->bootstrapped);
    EXPECT_TRUE(engine.bootstrap_done());

    auto stored = stored_remote();
    EXPECT_EQ(stored, engine.view().remote);
    EXPECT_EQ(stored.size(), before.size());
    EXPECT_FALSE(stored.contains(trashed));
    // The root is left out of the tree on purpose, so only the five folders are counted above.
    EXPECT_FALSE(stored.contains(m_namespace));
    EXPECT_EQ(stored_cursor(), engine.view().cursor);

    // New changes arrive through the feed, page by page, from the cursor the bootstrap kept.
    Uuid later = make_folder("later");
    auto again = engine.pull_changes();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    // The view now has a cursor, so this pull reads the feed alone.
    EXPECT_FALSE(again->bootstrapped);
    EXPECT_GE(again->changes, 1u);
    EXPECT_TRUE(engine.view().remote.contains(later));
    EXPECT_EQ(stored_remote(), engine.view().remote);
    EXPECT_EQ(stored_cursor(), engine.view().cursor);

    // A trash arrives as a removal.
    auto later_node = m_api->get_node(m_namespace, later).value();
    ASSERT_TRUE(m_api->trash_node(m_namespace, later, later_node.node.version).has_value());
    auto removal = engine.pull_changes().value();
    EXPECT_EQ(removal.removed, 1u);
    EXPECT_FALSE(engine.view().remote.contains(later));
    EXPECT_EQ(stored_remote(), engine.view().remote);
}

// Covers both sides of the 410 rule in pull_changes: expired cursors are recovered from, a feed
// that keeps answering 410 is not.
TEST_F(RemoteTest, OneGoneCursorBootstrapsOnceAndASecondIsTheError)
{
    auto engine = make_engine();
    // This first pull bootstraps and gives the engine a cursor, which is then expired.
    ASSERT_TRUE(engine.pull_changes().has_value());
    Uuid folder = make_folder("after");
    ASSERT_TRUE(m_service->expire_cursors(m_namespace).has_value());

    auto summary = engine.pull_changes();
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_TRUE(summary->bootstrapped);
    // The folder was made after the first bootstrap and its feed entry is out of reach, so only
    // the second snapshot can have brought it.
    EXPECT_TRUE(engine.view().remote.contains(folder));

    // Every feed request answers 410 from now on: one bootstrap, then the second 410 is returned.
    ASSERT_TRUE(m_service->add_fault(dev::Fault { "GET", "/v1/namespaces/" + m_namespace.to_string() + "/changes", 410,
                                         "cursor_expired" })
                    .has_value());
    auto failed = engine.pull_changes();
    ASSERT_FALSE(failed.has_value());
    // Checked with ASSERT because the next line reads through the pointer.
    ASSERT_NE(failed.error().http_error(), nullptr);
    EXPECT_EQ(failed.error().http_error()->status, 410);
}

TEST_F(RemoteTest, ACutBetweenPagesResumesFromTheLastCommittedPage)
{
    {
        auto engine = make_engine();
        ASSERT_TRUE(engine.pull_changes().has_value());
    }
    // Taken after the first engine has bootstrapped and closed, so the folders made next can only
    // arrive through the feed.
    int64_t start = stored_cursor();
    std::vector<Uuid> folders;
    for (int n = 0; n < 7; ++n)
        folders.push_back(make_folder("f" + std::to_string(n)));

    // Two pages of two changes get through, then the feed is cut off.
    m_transport->changes_requests = 0;
    m_transport->fail_changes_after = 2;
    {
        auto engine = make_engine();
        ASSERT_TRUE(engine.refresh_snapshot().has_value());
        auto cut = engine.pull_changes();
        ASSERT_FALSE(cut.has_value());
        EXPECT_TRUE(cut.error().is(CoreError::Kind::Offline));
        // Two committed pages of two changes each; the refused third page must leave no trace in
        // store or view.
        EXPECT_EQ(stored_remote().size(), 4u);
        EXPECT_EQ(engine.view().remote, stored_remote());
        EXPECT_GT(stored_cursor(), start);
    }
    int64_t resumed_from = stored_cursor();

    // A new engine (a restarted runner) picks up from the stored cursor, not from the start.
    m_transport->fail_changes_after = -1;
    m_transport->changes_requests = 0;
    auto engine = make_engine();
    ASSERT_TRUE(engine.refresh_snapshot().has_value());
    // The refresh alone must restore the position, before any request is made.
    EXPECT_EQ(engine.view().cursor, resumed_from);
    auto summary = engine.pull_changes();
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_FALSE(summary->bootstrapped);
    // Seven folders minus the four already committed. A larger number would mean that committed
    // pages were read again.
    EXPECT_EQ(summary->changes, 3u);
    for (auto const& folder : folders)
        EXPECT_TRUE(engine.view().remote.contains(folder));
    EXPECT_EQ(stored_remote(), engine.view().remote);
}

// Builds a/a1, a/a2/a21 and an unpinned folder, then pins a, a2 and an id that was never created.
// Pinning both a folder and its child checks that the shared subtree ends up once and under the
// right parent.
TEST_F(RemoteTest, PinnedSubtreesRebuildTheRemoteTree)
{
    Uuid a = make_folder("a");
    Uuid a1 = make_folder("a1", a);
    Uuid a2 = make_folder("a2", a);
    Uuid a21 = make_folder("a21", a2);
    Uuid other = make_folder("other");
    // The service answers 404 for this id, which fetch_children must pass over.
    Uuid gone = new_id();

    auto engine = make_engine();
    ASSERT_TRUE(engine.transact(false, [&](EngineScope& scope) -> Result<void> {
        for (auto const& pinned : { a, a2, gone })
            scope_put_pin(scope, Pin { pinned, PinKind::Pinned, 1, 1 });
        // A node the service does not know, placed in the store so that the rebuild has something
        // to delete.
        scope_put_node(scope, Tree::Remote, node(9, m_namespace, "stale"));
        return {};
    }).has_value());
    ASSERT_TRUE(engine.refresh_snapshot().has_value());

    auto count = engine.fetch_children();
    ASSERT_TRUE(count.has_value()) << count.error().to_string();
    EXPECT_EQ(*count, 5u); // four puts and the stale node's delete
    auto const& remote = engine.view().remote;
    EXPECT_EQ(remote.size(), 4u);
    EXPECT_EQ(remote.at(a).parent_id, m_namespace);
    // Must hold whichever of the two pins is fetched first: a2 may start out under the root and be
    // moved beneath a later.
    EXPECT_EQ(remote.at(a2).parent_id, a);
    EXPECT_TRUE(remote.contains(a1));
    EXPECT_TRUE(remote.contains(a21));
    // Exists on the service but lies under no pin.
    EXPECT_FALSE(remote.contains(other));
    EXPECT_EQ(stored_remote(), remote);
    EXPECT_TRUE(engine.bootstrap_done());
    // Nothing changed in between, so the second rebuild finds no difference and journals no put or
    // delete.
    EXPECT_EQ(engine.fetch_children().value(), 0u);
}

}
}
