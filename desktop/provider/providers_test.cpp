/*
 * Tests the registry's map operations, the gathering of signals into passes and the disconnecting
 * of all roots. The signal tests share a fixture whose re-projector appends keys to a locked list,
 * and they read that list through projected(), which first waits until the registry's job threads
 * are idle. The providers carry null stores, since none of the tested paths touches a store.
 */
#include "desktop/provider/providers.h"

#include <future>
#include <gtest/gtest.h>

#include "tests/support/recording_sync_roots.h"

namespace drive {
namespace {

TEST(Providers, InsertReplacesGetListAndRemoveByRootKey)
{
    Providers providers("/home/a/Library/Group Containers/group.com.velmora.drive");
    EXPECT_EQ(providers.group_container(), "/home/a/Library/Group Containers/group.com.velmora.drive");
    EXPECT_EQ(providers.get("k1"), nullptr);
    providers.insert({ "k1", "Acme", nullptr, new_id() });
    providers.insert({ "k2", "Other", nullptr, new_id() });
    auto replaced = providers.insert({ "k1", "Acme renamed", nullptr, new_id() });
    EXPECT_EQ(providers.get("k1"), replaced);
    EXPECT_EQ(providers.list().size(), 2u);
    auto removed = providers.remove("k1");
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->display_name, "Acme renamed");
    EXPECT_EQ(providers.remove("k1"), nullptr);
    EXPECT_EQ(providers.list().size(), 1u);
}

class ProviderSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs on the registry's job thread while the test body runs on its own, hence the lock
        // around the list.
        m_providers->set_reprojector([this](std::string const& key) {
            std::lock_guard guard(m_lock);
            m_projected.push_back(key);
        });
        for (auto const* key : { "k1", "k2" })
            m_providers->insert({ key, key, nullptr, new_id() });
    }
    std::vector<std::string> projected()
    {
        // An ASSERT cannot be used in a function that returns a value, so a time-out is recorded
        // as a failure and the list is returned as it stands.
        EXPECT_TRUE(m_providers->jobs().wait_idle(std::chrono::seconds(20)));
        std::lock_guard guard(m_lock);
        return m_projected;
    }

    std::shared_ptr<Providers> m_providers = std::make_shared<Providers>("/g");
    std::mutex m_lock;
    std::vector<std::string> m_projected; // guarded by m_lock
};

TEST_F(ProviderSignals, ABurstOfSignalsGivesOnePassThatProjectsEachRootOnceInKeyOrder)
{
    // Longer than any pause between the signals below, however slow the machine.
    m_providers->set_coalescing(std::chrono::seconds(1));
    auto callback = on_stream_change(m_providers, "k2");
    for (int i = 0; i < 10; ++i)
        m_providers->signal("k1");
    callback();
    // Never registered: the pass takes this key and drops it when the lookup finds no provider.
    m_providers->signal("gone");
    EXPECT_EQ(m_providers->jobs().started("provider-signal"), 1u);
    EXPECT_EQ(projected(), (std::vector<std::string> { "k1", "k2" }));

    // The next change after a pass starts the next pass.
    m_providers->set_coalescing(std::chrono::milliseconds(10));
    // Removed before its signal, so the second pass takes both keys but adds only k1 to the two
    // entries already in the list.
    m_providers->remove("k2");
    m_providers->signal("k2");
    m_providers->signal("k1");
    EXPECT_EQ(projected(), (std::vector<std::string> { "k1", "k2", "k1" }));
    EXPECT_EQ(m_providers->jobs().started("provider-signal"), 2u);
}

TEST_F(ProviderSignals, ARootRemovedDuringAPassIsNotProjectedAndTheRemovalDoesNotWait)
{
    // The pass is held inside the first root's projection while the second root goes: the
    // removal must not wait for the pass, and the pass must not project the removed root.
    std::promise<void> inside;
    std::promise<void> release;
    // The re-projector is stored in a std::function, which needs a copyable callable; a shared
    // future can be copied into the lambda, a plain one cannot.
    auto released = release.get_future().share();
    std::atomic<bool> held { false };
    m_providers->set_reprojector([&, released](std::string const& key) {
        // Only the first projection of k1 blocks. The second pass projects k1 again, and setting
        // the same promise twice would throw.
        if (key == "k1" && !held.exchange(true)) {
            inside.set_value();
            released.wait();
        }
        std::lock_guard guard(m_lock);
        m_projected.push_back(key);
    });
    // Longer than the pause between the two signals, however slow the machine.
    m_providers->set_coalescing(std::chrono::seconds(1));
    m_providers->signal("k1");
    m_providers->signal("k2");
    auto entered = inside.get_future();
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(m_providers->remove("k2"), nullptr);
    // A change signalled meanwhile is not lost: the next pass takes it.
    m_providers->signal("k1");
    // The first pass now goes on to k2, finds no provider and skips it. The second k1 comes from
    // another job, started while the first was still blocked, because a pass clears the scheduled
    // flag before it projects.
    release.set_value();
    EXPECT_EQ(projected(), (std::vector<std::string> { "k1", "k1" }));
}

TEST_F(ProviderSignals, TheCallbackOfAGoneRegistryDoesNothing)
{
    auto callback = on_stream_change(m_providers, "k1");
    // Drops the only strong reference, so the registry is destroyed here and the callback's weak
    // pointer can no longer be locked.
    m_providers.reset();
    callback();
}

TEST(Providers, DisconnectingAllRootsKeepsTheProviders)
{
    // A registry on the stack is enough here because nothing in this test signals, which would
    // need a shared owner.
    Providers providers("/g");
    testing::RecordingSyncRoots roots;
    roots.connect("k1", "/d/1");
    providers.insert({ "k1", "one", nullptr, new_id() });
    providers.insert({ "k2", "two", nullptr, new_id() });
    disconnect_all_roots(providers, roots);
    EXPECT_EQ(roots.calls(), (std::vector<std::string> { "detach k1", "detach k2" }));
    EXPECT_TRUE(roots.connected_roots().empty());
    EXPECT_EQ(providers.list().size(), 2u);
}

}
}
