#include "desktop/provider/providers.h"

#include <gtest/gtest.h>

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

TEST(Providers, SignalsReachTheInstalledReprojection)
{
    Providers providers("/g");
    providers.signal("k1");
    std::vector<std::string> signalled;
    providers.set_reprojector([&](std::string const& key) { signalled.push_back(key); });
    providers.signal("k1");
    providers.signal("k2");
    EXPECT_EQ(signalled, (std::vector<std::string> { "k1", "k2" }));
}

}
}
